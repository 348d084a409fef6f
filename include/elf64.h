// The ELF64 records that target code reads.
#pragma once

#include "types.h"

namespace boot {

// Mirrors the ELF64 file records field by field, so that they can be read straight from a file's
// bytes, and names the few type values needed. The header leads to the program and section
// headers, and relocations refer to symbols by index.
constexpr u32 ELF_MAGIC = fourcc("\177ELF");
constexpr u32 ELF_SEGMENT_LOAD = 1;

constexpr u16 ELF_TYPE_RELOCATABLE = 1;
constexpr u16 ELF_MACHINE_X86_64 = 62;

constexpr u32 ELF_SECTION_RELOCATIONS = 4;
constexpr u32 ELF_SECTION_ZEROS = 8;
constexpr u64 ELF_SECTION_ALLOCATED = bit(1);

// As a symbol's section.
constexpr u16 ELF_UNDEFINED = 0;

constexpr u32 ELF_RELOCATION_64 = 1;
constexpr u32 ELF_RELOCATION_PC32 = 2;
constexpr u32 ELF_RELOCATION_PLT32 = 4;
constexpr u32 ELF_RELOCATION_32S = 11;

struct elf64_header {
  u8 e_ident[16];
  u16 e_type;
  u16 e_machine;
  u32 e_version;
  u64 e_entry;
  u64 e_phoff;
  u64 e_shoff;
  u32 e_flags;
  u16 e_ehsize;
  u16 e_phentsize;
  u16 e_phnum;
  u16 e_shentsize;
  u16 e_shnum;
  u16 e_shstrndx;
};
static_assert(sizeof(elf64_header) == 64);

struct elf64_program_header {
  u32 p_type;
  u32 p_flags;
  u64 p_offset;
  u64 p_vaddr;
  u64 p_paddr;
  u64 p_filesz;
  // May exceed `p_filesz`; the bytes beyond the file's part must read as zero once loaded.
  u64 p_memsz;
  u64 p_align;
};
static_assert(sizeof(elf64_program_header) == 56);

struct elf64_section_header {
  u32 sh_name;
  u32 sh_type;
  u64 sh_flags;
  u64 sh_addr;
  u64 sh_offset;
  u64 sh_size;
  u32 sh_link;
  u32 sh_info;
  u64 sh_addralign;
  u64 sh_entsize;
};
static_assert(sizeof(elf64_section_header) == 64);

struct elf64_symbol {
  u32 st_name;
  u8 st_info;
  u8 st_other;
  u16 st_shndx;
  u64 st_value;
  u64 st_size;
};
static_assert(sizeof(elf64_symbol) == 24);

struct elf64_relocation {
  u64 r_offset;
  // This and `r_symbol` are the halves of the standard's 64-bit `r_info`, low half first:
  // 0x0000000500000002 is type 2, ELF_RELOCATION_PC32, against symbol 5.
  u32 r_type;
  u32 r_symbol;
  i64 r_addend;
};
static_assert(sizeof(elf64_relocation) == 24);

}  // namespace boot
