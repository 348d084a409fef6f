// The ELF64 records that target code reads.
#pragma once

#include "types.h"

namespace boot {

constexpr u32 ELF_MAGIC = fourcc("\177ELF");
constexpr u32 ELF_SEGMENT_LOAD = 1;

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
  u64 p_memsz;
  u64 p_align;
};
static_assert(sizeof(elf64_program_header) == 56);

}  // namespace boot
