// The headers of a PE32+ file, as the PE format lays them out.
#pragma once

#include "types.h"

namespace boot {

// Describes the headers at the start of the image file that let UEFI firmware load it as a PE32+
// program. The DOS header gives the offset of the PE signature, after which come the COFF header,
// the optional header and the section table. Here they form one struct without gaps.
constexpr u16 DOS_MAGIC = 'M' | 'Z' << 8;
constexpr u32 PE_SIGNATURE = fourcc("PE\0\0");
constexpr u16 PE_MACHINE_IA32 = 0x014c;
constexpr u16 PE_MACHINE_X86_64 = 0x8664;
constexpr u16 PE32_PLUS_MAGIC = 0x020b;

constexpr u16 PE_FILE_EXECUTABLE = 0x0002;
constexpr u16 PE_FILE_NO_LINE_NUMBERS = 0x0004;
constexpr u16 PE_FILE_NO_DEBUG_INFORMATION = 0x0200;
constexpr u16 PE_SUBSYSTEM_EFI_APPLICATION = 10;
constexpr u16 PE_DLL_NX_COMPATIBLE = 0x0100;
// An index into `directories`. Unlike the other entries, this one's address is a file offset, as
// certificates are not loaded into memory.
constexpr unsigned PE_CERTIFICATE_DIRECTORY = 4;

constexpr u32 PE_SECTION_CODE = 0x00000020;
constexpr u32 PE_SECTION_INITIALISED_DATA = 0x00000040;
constexpr u32 PE_SECTION_DISCARDABLE = 0x02000000;
constexpr u32 PE_SECTION_EXECUTABLE = 0x20000000;
constexpr u32 PE_SECTION_READABLE = 0x40000000;
constexpr u32 PE_SECTION_WRITABLE = 0x80000000;

struct dos_header {
  u16 magic;
  // Fills 0x02 to 0x38, which puts `pe_offset` at 0x3c, where PE loaders look for it.
  u8 unused[0x36];
  u32 kernel_magic;
  u32 pe_offset;
};
static_assert(sizeof(dos_header) == 0x40);

struct coff_header {
  u16 machine;
  u16 number_of_sections;
  u32 time_date_stamp;
  u32 pointer_to_symbol_table;
  u32 number_of_symbols;
  u16 size_of_optional_header;
  u16 characteristics;
};
static_assert(sizeof(coff_header) == 20);

struct pe_data_directory {
  u32 address;
  u32 size;
};

struct pe_optional_header {
  u16 magic;
  u8 linker_version[2];
  u32 size_of_code;
  u32 size_of_initialized_data;
  u32 size_of_uninitialized_data;
  u32 address_of_entry_point;
  u32 base_of_code;
  u64 image_base;
  u32 section_alignment;
  u32 file_alignment;
  u16 operating_system_version[2];
  u16 image_version[2];
  u16 subsystem_version[2];
  u32 win32_version_value;
  u32 size_of_image;
  u32 size_of_headers;
  u32 checksum;
  u16 subsystem;
  u16 dll_characteristics;
  u64 stack_and_heap_sizes[4];
  u32 loader_flags;
  u32 number_of_rva_and_sizes;
  // Six entries make the optional header 112 + 6 * 8 = 0xa0 bytes. A change must also reach
  // `number_of_rva_and_sizes` and `size_of_optional_header`, from which a loader finds the section
  // table.
  pe_data_directory directories[6];
};
static_assert(sizeof(pe_optional_header) == 0xa0);

struct pe_section {
  char name[8];
  u32 virtual_size;
  u32 virtual_address;
  u32 size_of_raw_data;
  u32 pointer_to_raw_data;
  u32 unused[3];
  u32 characteristics;
};
static_assert(sizeof(pe_section) == 40);

// The start of the image file.
struct pe_headers {
  dos_header dos;
  u32 signature;
  coff_header coff;
  pe_optional_header optional;
  // The table runs from 0xf8 to 0x1c0, below the setup header at 0x1f1 of the same file.
  pe_section sections[5];
};
static_assert(sizeof(pe_headers) == 0x1c0);

}  // namespace boot
