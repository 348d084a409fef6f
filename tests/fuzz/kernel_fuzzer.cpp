// A small kernel, damaged in any way: the image tool refuses it, or the unpacker places it without mishap.
#include <algorithm>

#include "image/kernel.h"
#include "tests/fakes/image.h"
#include "tests/fuzz/fuzz.h"
#include "tests/support/test_kernel.h"
#include "unpacker/unpack.h"

namespace boot::test {
namespace {

test_kernel kernel_with_relocations() {
  test_kernel kernel = sound_kernel();
  kernel.sections.push_back({".brk", KERNEL_TEXT_START + 0x2f0, 16});
  const Elf64_Sym in_text{.st_shndx = 1, .st_value = KERNEL_TEXT_START + 8};
  kernel.add_record(0, 0, R_X86_64_32S, in_text);
  kernel.add_record(0, 8, R_X86_64_PC32, {.st_shndx = 2});
  kernel.add_record(1, 0, R_X86_64_64, in_text);
  // Serialized, this table is the input of the runs that parse a table instead of deriving one
  // from the records above.
  kernel.relocs = {{place_at(64)}, {place_at(8)}, {place_at(0), place_at(16)}};
  return kernel;
}

// The file must not be empty: the ranges below start at 1 or end at size() - 1, which would wrap.
// Cutting therefore leaves at least one byte. An overwrite stays within the file: at three bytes
// before the end, its length is at most 3.
void damage(host::bytes& file, FuzzedDataProvider& input) {
  if (input.ConsumeBool()) file.resize(input.ConsumeIntegralInRange<size_t>(1, file.size()));
  for (int i = input.ConsumeIntegralInRange(0, 8); i > 0; i--) {
    const size_t offset = input.ConsumeIntegralInRange<size_t>(0, file.size() - 1);
    const size_t length = input.ConsumeIntegralInRange<size_t>(1, min<size_t>(8, file.size() - offset));
    host::overwrite(file, offset, input.ConsumeBytes<u8>(length));
  }
}

void unpack(const host::elf_file& kernel, build_constants constants, const host::kernel_reloc_table& table) {
  host::bytes payload = kernel.data();
  host::append(payload, serialize(table));
  fake::reset_machine();
  fake::image().set_payload(payload);
  fake::image().constants.kernel_bss_offset = constants.kernel_bss_offset;

  // At the second address the kernel runs where it was linked, so relocation has nothing to shift
  // and the segments can be compared byte by byte. The first address makes the relocations count.
  for (const u64 virt : {KERNEL_LINK_ADDRESS + KERNEL_ALIGNMENT, KERNEL_LINK_ADDRESS}) {
    // The output has exactly the size of the payload, so the sanitizer sees a write beyond it.
    host::bytes output(payload.size());
    const u64 entry =
        unpack_kernel_image(output.data(), virt, [](const char* message) { require(false, message); });
    require(entry < output.size(), "the entry is inside the output");
    for (const GElf_Phdr& segment : kernel.segments()) {
      if (segment.p_type != PT_LOAD || segment.p_filesz == 0 || virt != KERNEL_LINK_ADDRESS) continue;
      // The payload begins with the kernel file, so offsets of the file hold in it unchanged.
      const u8* original = &payload[segment.p_offset];
      require(
          std::equal(original, original + segment.p_filesz, &output[segment.p_paddr - KERNEL_LINK_ADDRESS]),
          "every segment arrives whole");
    }
  }
}

}  // namespace

void fuzz(FuzzedDataProvider& input) {
  // Built once for all runs; each run damages its own copies.
  static const test_kernel original = kernel_with_relocations();
  host::bytes file = original.file();
  host::bytes relocs = serialize(original.relocs);
  const bool derive = input.ConsumeBool();
  damage(file, input);
  // The table is damaged even when it is derived and this copy goes unused, so both ways draw from
  // the input alike.
  damage(relocs, input);
  try {
    // From here on a host::failure is a proper refusal. Any other exception leaves fuzz() and ends
    // the run as a crash, and so does a complaint of the unpacker, since the checks before it had
    // accepted the kernel.
    const host::elf_file kernel(file);
    const build_constants constants = inspect_kernel(kernel);
    const auto table = derive ? derive_reloc_table(kernel, constants) : host::parse_reloc_table(relocs);
    check_reloc_table(table, constants);
    unpack(kernel, constants, table);
  } catch (const host::failure& refusal) {
    require(std::string_view(refusal.what()).find('\n') == std::string_view::npos, "a refusal is one line");
  }
}

}  // namespace boot::test
