// Kernel ELF files made to measure, sound or broken.
#pragma once

#include <elf.h>

#include "bootparam.h"
#include "image/elf_file.h"
#include "image/host.h"
#include "image/reloc_table.h"

namespace boot::test {

struct test_section {
  std::string name;
  u64 address;
  u64 size;
  u64 file_offset;  // needed only with `records`
  std::vector<Elf64_Rela> records;
};

// Starts out sound; a test changes the members that it cares about.
struct test_kernel {
  // One segment and one section .text, holding `text`.
  explicit test_kernel(host::byte_span text);

  // Adds a segment that belongs `offset` bytes after the first text byte.
  Elf64_Phdr& add_segment(u64 offset, host::byte_span contents);

  // Adds a relocation record, `offset` bytes into a section, against a new symbol.
  void add_record(size_t section, u64 offset, u32 type, Elf64_Sym target, i64 addend = 0);

  [[nodiscard]] host::bytes file() const;

  // The file and the table, back to back.
  [[nodiscard]] host::bytes payload() const;

  // Writes the kernel and its table into `folder` and makes an image of them there, with the symbols of its
  // protected-mode part beside it, in the image's name with ".elf" added.
  [[nodiscard]] host::path make_image(const host::scratch_folder& folder) const;

  Elf64_Ehdr header;
  std::vector<Elf64_Phdr> segments;
  std::vector<test_section> sections;
  std::vector<Elf64_Sym> symbols{1};
  host::kernel_reloc_table relocs;

 private:
  host::bytes contents_;  // the file up to the end of the last segment, without its headers
};

// Text, per-CPU data and zeros, 256 bytes each. The sections are .text, .percpu and .bss.
test_kernel sound_kernel();

// An image made by the image tool, read back as loaders and the tests read it.
struct packed_image {
  explicit packed_image(const test_kernel& kernel);

  // A symbol of the image's protected-mode part, counted from its first byte.
  [[nodiscard]] u64 at(const char* symbol) const { return part.symbol_value(symbol); }
  [[nodiscard]] host::byte_span member() const {
    return host::slice(file, head + header.payload_offset, header.payload_length);
  }

  const host::scratch_folder folder;
  const host::bytes file;
  const host::elf_file part;
  const setup_header header;
  const u64 head;  // the protected-mode part's offset in the file
  const build_constants constants;
};

// The term of `init_size` that decides it: the room that in-place inflation takes ahead of its reading, the
// unpacked payload or the kernel's memory below the copy's code, or the clearance of the copy's stack. The
// unpacked payload never decides: inflation ends with all of it written and the packed bytes, which lie below
// the copy's code, read, so its own lead is always the larger.
enum class init_size_term { inflation, payload, memory, stack };

// A kernel of a shape that decides the bounds of its image in its own way, and how.
struct kernel_shape {
  const char* name;
  test_kernel kernel;
  init_size_term decides;
  u64 region;  // the kernel's region: max(unpacked payload, kernel's memory), rounded up to 2 MiB
};

// Between them, each term of each bound that can decide does so at least once, by more than a page.
std::vector<kernel_shape> kernel_shapes();

// The word of the relocation table for the place `offset` bytes after the first text byte.
constexpr u32 place_at(u64 offset) { return low32(KERNEL_TEXT_START + offset); }

// Incompressible, and the same for the same seed.
host::bytes noise(size_t size, unsigned seed = 1);

}  // namespace boot::test
