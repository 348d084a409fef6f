// Kernel ELF files made to measure.
#include "tests/support/test_kernel.h"

#include <random>

#include "image/make_image.h"
#include "tests/support/built.h"

namespace boot::test {

using host::append;
using host::record_bytes;

test_kernel::test_kernel(host::byte_span text)
    : header{.e_ident = {ELFMAG0, ELFMAG1, ELFMAG2, ELFMAG3, ELFCLASS64, ELFDATA2LSB, EV_CURRENT},
             .e_type = ET_EXEC,
             .e_machine = EM_X86_64,
             .e_version = EV_CURRENT,
             .e_entry = KERNEL_LINK_ADDRESS,
             .e_phoff = sizeof(Elf64_Ehdr),
             .e_ehsize = sizeof(Elf64_Ehdr),
             .e_phentsize = sizeof(Elf64_Phdr),
             .e_shentsize = sizeof(Elf64_Shdr)},
      sections{{".text", KERNEL_TEXT_START, text.size()}} {
  add_segment(0, text);
}

Elf64_Phdr& test_kernel::add_segment(u64 offset, host::byte_span contents) {
  constexpr u64 ROOM_FOR_HEADERS = 512;
  const u64 file_offset = max(align_up(contents_.size(), 16), offset + ROOM_FOR_HEADERS);
  contents_.resize(file_offset);
  append(contents_, contents);
  return segments.emplace_back(Elf64_Phdr{PT_LOAD, PF_R | PF_W | PF_X, file_offset,
                                          KERNEL_TEXT_START + offset, KERNEL_LINK_ADDRESS + offset,
                                          contents.size(), contents.size(), KERNEL_ALIGNMENT});
}

host::bytes test_kernel::file() const {
  std::string names(1, '\0');
  std::vector<Elf64_Shdr> table(1);
  for (const test_section& section : sections) {
    table.push_back({.sh_name = low32(names.size()),
                     .sh_type = SHT_NOBITS,
                     .sh_flags = SHF_ALLOC,
                     .sh_addr = section.address,
                     .sh_size = section.size});
    names += section.name + '\0';
  }
  table.push_back({.sh_type = SHT_STRTAB, .sh_offset = contents_.size(), .sh_size = names.size()});

  host::bytes result = contents_;
  append(result, host::bytes_of(names));
  result.resize(align_up(result.size(), 8));
  Elf64_Ehdr complete = header;
  complete.e_phnum = segments.size();
  complete.e_shoff = result.size();
  complete.e_shnum = table.size();
  complete.e_shstrndx = table.size() - 1;
  for (const Elf64_Shdr& section : table) append(result, record_bytes(section));

  host::overwrite(result, 0, record_bytes(complete));
  for (size_t i = 0; i < segments.size(); i++)
    host::overwrite(result, sizeof complete + i * sizeof(Elf64_Phdr), record_bytes(segments[i]));
  return result;
}

host::path test_kernel::make_image(const host::scratch_folder& folder) const {
  const host::image_request request{.parts = built("image/parts"),
                                    .kernel = folder / "kernel.elf",
                                    .out = folder / "image",
                                    .relocs = folder / "kernel.relocs"};
  host::write_file(request.kernel, file());
  host::write_file(request.relocs, serialize(relocs));
  host::make_image(request);
  return request.out;
}

host::bytes noise(size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  host::bytes result(size);
  for (u8& byte : result) byte = generator();
  return result;
}

}  // namespace boot::test
