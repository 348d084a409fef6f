// What the image needs of a kernel's ELF file, and what it learns from it.
#include "image/kernel.h"

namespace boot::host {
namespace {

void check_header(const GElf_Ehdr& header) {
  if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
      header.e_machine != EM_X86_64)
    throw failure("not an x86-64 ELF64 file: build the kernel for x86-64, as a 64-bit ELF file");
  if (header.e_type != ET_EXEC)
    throw failure("not an executable linked to a fixed address: link it without -pie, -shared or -r");
  if (header.e_phnum != 0 && header.e_phentsize != sizeof(Elf64_Phdr))
    throw failure("program headers of the wrong size: " + std::to_string(header.e_phentsize) +
                  " bytes, not " + std::to_string(sizeof(Elf64_Phdr)));
  if (header.e_phnum * sizeof(Elf64_Phdr) >= BOOT_HEAP_SIZE)
    throw failure("too many program headers: " + std::to_string(header.e_phnum) +
                  ", and the unpacker takes " + std::to_string((BOOT_HEAP_SIZE - 1) / sizeof(Elf64_Phdr)));
}

// `free_from` is the physical address at which the segment before this one ends.
void check_segment(const GElf_Phdr& segment, u64 free_from) {
  const auto refuse = [&](const std::string& reason) {
    throw failure("the loadable segment at physical address " + hex(segment.p_paddr) + " " + reason);
  };
  if (!is_aligned(segment.p_align, KERNEL_ALIGNMENT))
    refuse("has an alignment (" + hex(segment.p_align) +
           ") that is not a multiple of 2 MiB: link the kernel with -z max-page-size=0x200000, or align its "
           "segments to 2 MiB in the linker script");
  if (segment.p_filesz != segment.p_memsz)
    refuse(
        "differs in file size and memory size: nothing clears its zeros, so they must be in the file; put a "
        "section with contents after .bss in the same segment");
  if (segment.p_memsz == 0) return;  // nothing will be moved
  if (segment.p_paddr < KERNEL_LINK_ADDRESS)
    refuse("lies below the physical address of the first text byte, " + hex(KERNEL_LINK_ADDRESS) +
           ": load every segment at or above it");
  if (segment.p_paddr < free_from)
    refuse(
        "is not in ascending order, or overlaps the one before it: each loadable segment must start at or "
        "after the physical end of the one before it");
  if (segment.p_paddr - KERNEL_LINK_ADDRESS > segment.p_offset)
    refuse("would have to move upwards from its file offset " + hex(segment.p_offset) +
           ", and the unpacker moves segments only downwards: keep each physical address in step with its "
           "virtual address, less " +
           hex(KERNEL_MAP_START) + ", and link with -z max-page-size=0x200000");
}

// Returns how far the segments reach from the first text byte.
u64 check_segments(const elf_file& kernel) {
  const u64 entry = kernel.header().e_entry;
  u64 end = 0;
  bool entry_is_loaded = false;
  for (const GElf_Phdr& segment : kernel.segments()) {
    if (segment.p_type != PT_LOAD) continue;
    check_segment(segment, end);
    if (segment.p_memsz == 0) continue;
    end = segment.p_paddr + segment.p_memsz;
    entry_is_loaded |= entry >= segment.p_paddr && entry < end;
  }
  if (!entry_is_loaded)
    throw failure(
        "the entry " + hex(entry) +
        " is not a physical address inside a loadable segment: give ENTRY the physical address, its "
        "virtual address less " +
        hex(KERNEL_MAP_START));
  return end - KERNEL_LINK_ADDRESS;
}

void check_has_segments(const elf_file& kernel) {
  for (const GElf_Phdr& segment : kernel.segments())
    if (segment.p_type == PT_LOAD && segment.p_memsz != 0) return;
  throw failure("no loadable segment with contents");
}

// Counted from the first text byte.
memory_range extent_of(const elf_section& section) {
  if (section.sh_addr < KERNEL_TEXT_START)
    throw failure(section.name + " lies below " + hex(KERNEL_TEXT_START) +
                  ", the virtual address of the first text byte");
  return {section.sh_addr - KERNEL_TEXT_START, section.sh_size};
}

// How much UEFI firmware is asked to make executable: from the first text byte to the end of .text.
u64 text_size(const elf_file& kernel) {
  const elf_section* text = kernel.find_section(".text");
  if (text == nullptr) throw failure("no section .text: the kernel's code must be in one of that name");
  for (const GElf_Phdr& segment : kernel.segments())
    if (segment.p_type == PT_LOAD && segment.p_vaddr == KERNEL_TEXT_START &&
        segment.p_paddr == KERNEL_LINK_ADDRESS && extent_of(*text).end() <= segment.p_memsz)
      return extent_of(*text).end();
  throw failure(".text is not in a segment linked at " + hex(KERNEL_TEXT_START) + " and loaded at " +
                hex(KERNEL_LINK_ADDRESS) + ", that starts with it: link it there, with AT(" +
                hex(KERNEL_LINK_ADDRESS) + ")");
}

}  // namespace

void check_kernel_size(u64 size, const char* what) {
  if (size > KERNEL_MAX_SIZE)
    throw failure("too large: " + std::string(what) + " takes " + std::to_string(size) +
                  " bytes, and the kernel mapping area holds " + std::to_string(KERNEL_MAX_SIZE) + " (" +
                  std::to_string(KERNEL_MAX_SIZE / MIB) +
                  " MiB) from the first text byte, which is linked at " + hex(KERNEL_TEXT_START) +
                  " and loaded at " + hex(KERNEL_LINK_ADDRESS));
}

build_constants inspect_kernel(const elf_file& kernel) {
  check_header(kernel.header());
  check_has_segments(kernel);
  // A .text linked or loaded elsewhere also puts its segment out of place, so its own message comes first.
  const u64 kernel_text_size = text_size(kernel);
  const u64 loaded_size = check_segments(kernel);
  const elf_section* bss = kernel.find_section(".bss");
  const elf_section* brk = kernel.find_section(".brk");

  build_constants constants{};
  constants.kernel_text_size = kernel_text_size;
  constants.kernel_bss_offset = bss != nullptr ? extent_of(*bss).start : loaded_size;
  constants.kernel_mem_size = brk != nullptr ? extent_of(*brk).end() : loaded_size;
  check_kernel_size(constants.kernel_mem_size,
                    "its memory, from the first text byte to the end of .brk or of the "
                    "last segment,");
  if (bss != nullptr && bss->sh_size != 0 && extent_of(*bss).end() > loaded_size)
    throw failure(
        ".bss reaches beyond the loadable segments: nothing clears it, so its zeros must be in the "
        "file; put a section with contents after it in the same segment");
  constants.kernel_bss_offset = min(constants.kernel_bss_offset, loaded_size);
  return constants;
}

}  // namespace boot::host
