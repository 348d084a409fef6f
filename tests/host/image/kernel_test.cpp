// What the image tool takes from a kernel, and the kernels that it refuses.
#include "image/kernel.h"

#include <gmock/gmock.h>
#include <zlib.h>

#include "tests/support/built.h"
#include "tests/support/test_kernel.h"

namespace boot::test {
namespace {

using host::elf_file;
using testing::HasSubstr;

TEST(Kernel, GivesItsConstants) {
  test_kernel kernel = sound_kernel();
  const build_constants constants = inspect_kernel(elf_file(kernel.file()));
  EXPECT_EQ(constants.kernel_text_size, 0x100U);
  EXPECT_EQ(constants.kernel_bss_offset, 0x210U);
  EXPECT_EQ(constants.kernel_mem_size, 0x300U);
  kernel.sections.push_back({".brk", KERNEL_TEXT_START + 0x1000, 0x234});
  EXPECT_EQ(inspect_kernel(elf_file(kernel.file())).kernel_mem_size, 0x1234U);

  test_kernel largest = sound_kernel();  // one byte more is refused below
  largest.sections.push_back({".brk", KERNEL_TEXT_START + 1008 * MIB - 1, 1});
  EXPECT_EQ(inspect_kernel(elf_file(largest.file())).kernel_mem_size, 1008 * MIB);

  test_kernel in_place = sound_kernel();  // its last segment stays where the file holds it
  in_place.segments[2].p_paddr = KERNEL_LINK_ADDRESS + in_place.segments[2].p_offset;
  EXPECT_EQ(inspect_kernel(elf_file(in_place.file())).kernel_mem_size, in_place.segments[2].p_offset + 0x100);

  // No place past the loaded bytes may be patched, even where an empty .bss starts beyond them.
  test_kernel late_bss = sound_kernel();
  late_bss.sections[2] = {".bss", KERNEL_TEXT_START + 0x400, 0};
  EXPECT_EQ(inspect_kernel(elf_file(late_bss.file())).kernel_bss_offset, 0x300U);
}

TEST(Kernel, ItsRecordsGoToTheGroupThatKeepsThemRight) {
  constexpr size_t TEXT = 0, PER_CPU = 1;
  const Elf64_Sym inside{.st_shndx = 1, .st_value = KERNEL_TEXT_START};
  const Elf64_Sym per_cpu{.st_shndx = 2, .st_value = 8};
  test_kernel kernel = sound_kernel();
  kernel.add_record(PER_CPU, 8, R_X86_64_64, inside);
  kernel.add_record(TEXT, 0x10, R_X86_64_64, {.st_shndx = SHN_ABS, .st_value = KERNEL_TEXT_START + 0x300});
  kernel.add_record(TEXT, 0x20, R_X86_64_32S, inside, -8);
  kernel.add_record(TEXT, 0x30, R_X86_64_PC32, per_cpu, -4);
  // Some linkers make every symbol of the script absolute, and the script may align the end past .brk.
  const Elf64_Sym aligned_end{.st_shndx = SHN_ABS, .st_value = KERNEL_TEXT_START + 0x1000};
  kernel.add_record(TEXT, 0x70, R_X86_64_64, aligned_end);
  kernel.add_record(TEXT, 0x78, R_X86_64_PC32, aligned_end, -4);
  // The kernel's region is one 2 MiB block: its very end moves with it, the next byte does not.
  kernel.add_record(TEXT, 0x80, R_X86_64_64, {.st_shndx = SHN_ABS, .st_value = KERNEL_TEXT_START + 2 * MIB});
  kernel.add_record(TEXT, 0x88, R_X86_64_64,
                    {.st_shndx = SHN_ABS, .st_value = KERNEL_TEXT_START + 2 * MIB + 1});
  // None of these changes when the kernel moves.
  kernel.add_record(TEXT, 0x40, R_X86_64_PLT32, inside);
  kernel.add_record(TEXT, 0x48, R_X86_64_32S, per_cpu);
  kernel.add_record(TEXT, 0x50, R_X86_64_64, per_cpu);
  kernel.add_record(TEXT, 0x58, R_X86_64_64, {.st_shndx = SHN_UNDEF});
  kernel.add_record(TEXT, 0x60, R_X86_64_32S, {.st_shndx = SHN_ABS, .st_value = 0xffffffffff600000});
  kernel.add_record(TEXT, 0x68, R_X86_64_64, inside, 0x80000000);  // the physical link address
  // The first address of the kernel mapping moves with the kernel.
  kernel.add_record(TEXT, 0x90, R_X86_64_64, inside, -i64{KERNEL_LINK_ADDRESS});

  const elf_file file(kernel.file());
  EXPECT_EQ(derive_reloc_table(file, inspect_kernel(file)),
            (host::kernel_reloc_table{
                {0x81000010, 0x81000070, 0x81000080, 0x81000090, 0x81000108}, {0x81000030}, {0x81000020}}));
}

// Through the real command, whose line, status and care for an earlier image are the interface.
struct Refusal : testing::Test {
  // Returns what was printed: one line, unless the lines of a tool follow it.
  std::string expect_refusal(const host::path& named, const char* reason, std::vector<std::string> options,
                             size_t at_least_lines = 1) {
    host::write_file(folder / "out", host::bytes_of("earlier"));
    options.insert(options.begin(), {built("image/pack-image"), "--parts", built("image/parts"), "--kernel",
                                     kernel, "--out", folder / "out"});
    const auto [status, output] = host::run(options);
    EXPECT_EQ(status, 1) << reason;
    EXPECT_THAT(output, testing::StartsWith(named.string() + ": "));
    EXPECT_THAT(output, HasSubstr(reason));
    if (at_least_lines == 1)
      EXPECT_EQ(std::ranges::count(output, '\n'), 1) << output;
    else
      EXPECT_GE(std::ranges::count(output, '\n'), at_least_lines) << output;
    EXPECT_EQ(host::read_text(folder / "out"), "earlier");
    return output;
  }

  const host::scratch_folder folder;
  const host::path kernel = folder / "kernel", relocs = folder / "relocs";
};

TEST_F(Refusal, OfAKernelThatCouldNotBoot) {
  const struct {
    const char* reason;
    void (*spoil)(test_kernel&);
  } cases[] = {
      {"not an ELF file", [](test_kernel& k) { k.header.e_ident[1] = 'e'; }},
      {"not an x86-64 ELF64 file", [](test_kernel& k) { k.header.e_machine = EM_AARCH64; }},
      {"not an executable", [](test_kernel& k) { k.header.e_type = ET_DYN; }},
      {"cut short", [](test_kernel& k) { k.segments[2].p_offset = U64_MAX - 8; }},
      {"no loadable segment", [](test_kernel& k) { k.segments.clear(); }},
      {"multiple of 2 MiB", [](test_kernel& k) { k.segments[1].p_align = 4096; }},
      {"file size and memory size", [](test_kernel& k) { k.segments[2].p_memsz++; }},
      {"below the link address", [](test_kernel& k) { k.segments[1].p_paddr = MIB; }},
      {"ascending order", [](test_kernel& k) { std::swap(k.segments[1], k.segments[2]); }},
      {"overlaps", [](test_kernel& k) { k.segments[2].p_paddr--; }},
      {"move upwards", [](test_kernel& k) { k.segments[2].p_paddr += MIB; }},
      {"the entry", [](test_kernel& k) { k.header.e_entry = KERNEL_TEXT_START; }},
      {"the entry", [](test_kernel& k) { k.header.e_entry = KERNEL_LINK_ADDRESS + 0x300; }},  // just past
      {"no section .text", [](test_kernel& k) { k.sections[0].name = ".code"; }},
      {".text is not in a segment", [](test_kernel& k) { k.sections[0].address += 2 * MIB; }},
      {"loaded at 0x1000000", [](test_kernel& k) { k.segments[0].p_paddr += 16 * MIB; }},
      {".bss reaches beyond", [](test_kernel& k) { k.sections[2].size = 0x100; }},
      {"needs 1056964609 bytes, and the 1 GiB kernel mapping area holds 1056964608 (1008 MiB)",
       [](test_kernel& k) {
         k.sections.push_back({".brk", KERNEL_TEXT_START + 1008 * MIB, 1});
       }},
      {"no relocation records", [](test_kernel&) {}},
      {"fits no group", [](test_kernel& k) { k.add_record(0, 0, R_X86_64_GOTPCREL, {}); }},
      {"outside its section",
       [](test_kernel& k) {
         k.add_record(0, 0x100, R_X86_64_64, {.st_shndx = 1, .st_value = KERNEL_TEXT_START});
       }},
      {"outside the loadable segments",
       [](test_kernel& k) {  // the place just past the per-CPU bytes in the file is loaded nowhere
         k.segments[1].p_filesz = k.segments[1].p_memsz = 0x80;
         k.add_record(1, 0x80, R_X86_64_64, {.st_shndx = 1, .st_value = KERNEL_TEXT_START});
       }},
  };
  for (auto [reason, spoil] : cases) {
    test_kernel spoiled = sound_kernel();
    spoil(spoiled);
    host::write_file(kernel, spoiled.file());
    expect_refusal(kernel, reason, {});
  }
  const host::bytes whole = sound_kernel().file();
  for (const size_t length : {size_t{20}, size_t{100}, size_t{0x300}, whole.size() - 1}) {
    host::write_file(kernel, host::slice(whole, 0, length));
    expect_refusal(kernel, "cut short", {});
  }
}

TEST_F(Refusal, OfABadTableOrKey) {
  host::write_file(kernel, sound_kernel().file());
  const std::pair<const char*, std::vector<u32>> cases[] = {
      {"fewer than three", {0, 0}},
      {"more than three", {0, 0, 0, 0}},
      {"begin with a zero", {place_at(0), 0, 0, 0}},
      {"does not ascend", {0, place_at(8), place_at(8), 0, 0}},
      {"outside the kernel", {0, 0, place_at(0x211), 0}},
      {"outside the kernel", {0, 0, 0, place_at(-1)}},
  };
  for (const auto& [reason, words] : cases) {
    host::write_file(relocs, {reinterpret_cast<const u8*>(words.data()), words.size() * sizeof(u32)});
    expect_refusal(relocs, reason, {"--relocs", relocs});
  }
  host::write_file(relocs, host::bytes(13));
  expect_refusal(relocs, "multiple of 4", {"--relocs", relocs});
  expect_refusal(folder / "missing", "No such file", {"--relocs", folder / "missing"});
}

// Signing takes PEM text; the file that the signing tool could not read is the one named.
TEST_F(Refusal, OfAKeyOrCertificateThatCannotSign) {
  host::write_file(kernel, sound_kernel().file());
  const host::path key = folder / "db.key", cert = folder / "db.crt", der = folder / "db.der";
  host::run_checked({"openssl", "req", "-new", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=test",
                     "-keyout", key, "-out", cert});
  host::run_checked({"openssl", "x509", "-in", cert, "-outform", "DER", "-out", der});
  const host::path damaged = folder / "damaged.crt";
  host::write_file(damaged, host::bytes_of("-----BEGIN CERTIFICATE-----\nnone\n-----END CERTIFICATE-----\n"));

  expect_refusal(cert, "not a private key in PEM form", {"--key", cert, "--cert", cert});
  expect_refusal(der, "not a certificate in PEM form", {"--key", key, "--cert", der});
  expect_refusal(kernel, "not a private key", {"--key", kernel, "--cert", cert});
  host::write_file(relocs, host::bytes(12));
  const std::string output =
      expect_refusal(damaged, "sbsign failed", {"--relocs", relocs, "--key", key, "--cert", damaged}, 3);
  EXPECT_THAT(output, testing::ContainsRegex("\n  [^\n]*certificate[^\n]*\n  [^ ]"));

  // The signature leaves the PE checksum as it was, so `image_crc32` still holds.
  EXPECT_EQ(host::run({built("image/pack-image"), "--parts", built("image/parts"), "--kernel", kernel,
                       "--relocs", relocs, "--out", folder / "out", "--key", key, "--cert", cert})
                .status,
            0);
  host::bytes signed_file = host::read_file(folder / "out");
  const u32 table = host::record_at<u32>(signed_file, 0xe8);
  EXPECT_EQ(host::record_at<u32>(signed_file, 0x98), 0U);
  std::fill_n(&signed_file[0xe8], 8, 0);
  EXPECT_EQ(crc32_z(0, signed_file.data(), table - 4), ~host::record_at<u32>(signed_file, table - 4));
}

}  // namespace
}  // namespace boot::test
