// `kernel_reloc_table`: the places that the unpacker patches when the kernel runs at another virtual address.
#pragma once

#include "image/elf_file.h"
#include "image_format.h"

namespace boot::host {

// Each word is the low half of a place's link-time virtual address.
struct kernel_reloc_table {
  std::vector<u32> absolute64;
  std::vector<u32> inverse32;
  std::vector<u32> absolute32;

  bool operator==(const kernel_reloc_table&) const = default;
};

// In the file, each group in the order above follows a zero word.
kernel_reloc_table parse_reloc_table(byte_span file);
bytes serialize(const kernel_reloc_table& table);

// From the relocation records of a kernel that was linked with --emit-relocs.
kernel_reloc_table derive_reloc_table(const elf_file& kernel, const build_constants& constants);

// Fails unless every group ascends and every place lies where the unpacker allows it.
void check_reloc_table(const kernel_reloc_table& table, const build_constants& constants);

}  // namespace boot::host
