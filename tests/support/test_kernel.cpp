// Kernel ELF files made to measure.
#include "tests/support/test_kernel.h"

#include <random>

#include "image/make_image.h"
#include "tests/support/built.h"

namespace boot::test {

using host::append;
using host::record_bytes;

// Builds x86-64 ELF executables in memory and packs them into boot images for the tests. Segment
// contents gather in one buffer as they are added, while headers, sections, symbols and records
// stay in lists that a test may still edit until file() lays them out. make_image() writes that
// ELF and its relocation table to a folder and runs the image maker, whose results packed_image
// reads back. The shapes at the end vary the text, the table or the memory size, so that different
// terms decide the outcome.
test_kernel::test_kernel(host::byte_span text)
    : header{.e_ident = {ELFMAG0, ELFMAG1, ELFMAG2, ELFMAG3, ELFCLASS64, ELFDATA2LSB, EV_CURRENT},
             .e_type = ET_EXEC,
             .e_machine = EM_X86_64,
             .e_version = EV_CURRENT,
             .e_entry = KERNEL_LINK_ADDRESS,
             .e_phoff = sizeof(Elf64_Ehdr),
             .e_ehsize = sizeof(Elf64_Ehdr),
             .e_phentsize = sizeof(Elf64_Phdr),
             .e_shentsize = sizeof(Elf64_Shdr)} {
  sections.push_back({".text", KERNEL_TEXT_START, text.size(), add_segment(0, text).p_offset});
}

// Finish with the returned reference before adding another segment, since growing the list may
// move its elements.
Elf64_Phdr& test_kernel::add_segment(u64 offset, host::byte_span contents) {
  constexpr u64 ROOM_FOR_HEADERS = 512;
  // The first 512 bytes stay free for the ELF header and program headers: 64 + 8 * 56 = 512, so
  // eight segments fit. In sound_kernel(), offsets 0, 0x100 and 0x200 land at 0x200, 0x300 and
  // 0x400.
  const u64 file_offset = max(align_up(contents_.size(), 16), offset + ROOM_FOR_HEADERS);
  contents_.resize(file_offset);
  append(contents_, contents);
  return segments.emplace_back(Elf64_Phdr{PT_LOAD, PF_R | PF_W | PF_X, file_offset,
                                          KERNEL_TEXT_START + offset, KERNEL_LINK_ADDRESS + offset,
                                          contents.size(), contents.size(), KERNEL_ALIGNMENT});
}

// Each record gets a symbol of its own, even for a repeated target. Its index is the symbol count
// before the push, so the record must be made first.
void test_kernel::add_record(size_t section, u64 offset, u32 type, Elf64_Sym target, i64 addend) {
  sections[section].records.push_back(
      {sections[section].address + offset, ELF64_R_INFO(symbols.size(), type), addend});
  symbols.push_back(target);
}

host::bytes test_kernel::file() const {
  host::bytes result = contents_;
  // Entry 0 is the null section header that ELF requires.
  std::vector<Elf64_Shdr> table(1);
  const auto add_table = [&](u32 type, const auto& entries, u32 link, u32 info) {
    result.resize(align_up(result.size(), 8));
    // sizeof does not evaluate its operand, so an empty list is fine here and gives a table of
    // size 0.
    const u64 entry_size = sizeof entries[0];
    table.push_back({0, type, 0, 0, result.size(), entries.size() * entry_size, link, info, 8, entry_size});
    for (const auto& entry : entries) append(result, record_bytes(entry));
    return low32(table.size() - 1);
  };

  std::string names(1, '\0');
  for (const test_section& section : sections) {
    // The name's offset is taken before the name is appended: .text gets 1, and a .percpu after it
    // gets 1 + 5 + 1 = 7.
    table.push_back(
        {low32(names.size()), SHT_NOBITS, SHF_ALLOC, section.address, section.file_offset, section.size});
    names += section.name + '\0';
  }
  // This one table names both sections and symbols. It comes before the symbol table, and that
  // before the records, because each links to the index of the one before.
  const u32 strings = add_table(SHT_STRTAB, names, 0, 0);
  const u32 symbol_table = add_table(SHT_SYMTAB, symbols, strings, 0);
  // Section i has index i + 1 after the null entry, which holds only because the sections went
  // into the table ahead of the string table.
  for (u32 i = 0; i < sections.size(); i++)
    if (!sections[i].records.empty()) add_table(SHT_RELA, sections[i].records, symbol_table, i + 1);

  Elf64_Ehdr complete = header;
  complete.e_phnum = segments.size();
  // Must be taken before the section headers are appended, as they start right here.
  complete.e_shoff = result.size();
  complete.e_shnum = table.size();
  complete.e_shstrndx = strings;
  for (const Elf64_Shdr& section : table) append(result, record_bytes(section));

  host::overwrite(result, 0, record_bytes(complete));
  for (size_t i = 0; i < segments.size(); i++)
    host::overwrite(result, sizeof complete + i * sizeof(Elf64_Phdr), record_bytes(segments[i]));
  return result;
}

host::bytes test_kernel::payload() const {
  host::bytes result = file();
  append(result, serialize(relocs));
  return result;
}

// The returned path lies in the folder, so the folder must outlive its use.
host::path test_kernel::make_image(const host::scratch_folder& folder) const {
  const host::image_request request{.parts = built("image/parts"),
                                    .kernel = folder / "kernel.elf",
                                    .out = folder / "image",
                                    .relocs = folder / "kernel.relocs",
                                    .symbols = folder / "image.elf"};
  host::write_file(request.kernel, file());
  host::write_file(request.relocs, serialize(relocs));
  host::make_image(request);
  return request.out;
}

// Initialising file also writes the image.elf that part reads, and head needs header, so the
// members must be declared in an order that respects this.
packed_image::packed_image(const test_kernel& kernel)
    : file(host::read_file(kernel.make_image(folder))),
      part(host::read_file(folder / "image.elf")),
      header(host::record_at<setup_header>(file, SETUP_HEADER_OFFSET)),
      head(protected_mode_offset(header)),
      constants(host::record_at<build_constants>(file, head + at("_build_constants"))) {}

test_kernel sound_kernel() {
  test_kernel kernel(noise(0x100));
  Elf64_Phdr& per_cpu = kernel.add_segment(0x100, noise(0x100));
  // Only the virtual address becomes 0; the physical address still follows the text.
  per_cpu.p_vaddr = 0;
  kernel.sections.push_back({".percpu", 0, 0x100, per_cpu.p_offset});
  kernel.add_segment(0x200, host::bytes(0x100));
  kernel.sections.push_back({".bss", KERNEL_TEXT_START + 0x210, 0x80});
  return kernel;
}

namespace {

// Its memory ends with a .brk that reaches `memory_size` bytes from the first text byte.
test_kernel with_memory(u64 memory_size) {
  // No segment backs the .brk, so the file's segment contents are the same for every size. A size
  // below PAGE_SIZE would wrap around.
  test_kernel kernel = sound_kernel();
  kernel.sections.push_back({".brk", KERNEL_TEXT_START + PAGE_SIZE, memory_size - PAGE_SIZE});
  return kernel;
}

// Zeros, which inflate far ahead of their reading, and a 64-bit place in every quadword of the first MiB: a
// table that takes the unpacked payload past the next 2 MiB above the kernel's memory.
test_kernel with_long_table() {
  // The text ends 64 KiB short of 4 MiB. The MIB / 8 = 131072 places overrun that gap even at one
  // byte each, hence the 6 MiB expected below.
  test_kernel kernel(host::bytes(4 * MIB - 64 * KIB));
  for (u64 place = 0; place < MIB; place += sizeof(u64)) kernel.relocs.absolute64.push_back(place_at(place));
  return kernel;
}

// Zeros put inflation far ahead of its reading, and the noise after them packs a little larger than itself,
// which keeps the lead of the zeros above that of the end by more than a page.
test_kernel with_noise_after_zeros() {
  host::bytes text(8 * MIB);
  host::append(text, noise(56 * MIB - 64 * KIB));
  return test_kernel(text);
}

}  // namespace

std::vector<kernel_shape> kernel_shapes() {
  using enum init_size_term;
  // The sizes are multiples of 2 MiB, so a single byte past 8 MiB moves the expectation to 10 MiB.
  return {
      {"tiny, with an empty table", sound_kernel(), stack, 2 * MIB},
      {"a long table", with_long_table(), inflation, 6 * MIB},
      {"noise after zeros", with_noise_after_zeros(), inflation, 64 * MIB},
      {"memory to a 2 MiB boundary", with_memory(8 * MIB), memory, 8 * MIB},
      {"memory a byte past it", with_memory(8 * MIB + 1), memory, 10 * MIB},
      {"memory that fills the mapping area", with_memory(KERNEL_MAX_SIZE), memory, KERNEL_MAX_SIZE},
  };
}

// The same seed gives the same bytes on every run, and a shorter result is a prefix of a longer
// one; contents that must differ need different seeds.
host::bytes noise(size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  host::bytes result(size);
  for (u8& byte : result) byte = generator();
  return result;
}

}  // namespace boot::test
