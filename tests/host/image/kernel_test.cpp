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
    const std::map<host::path, host::bytes> before = files();
    options.insert(options.begin(), {built("image/pack-image"), "--parts", built("image/parts"), "--kernel",
                                     kernel, "--out", folder / "out", "--symbols", folder / "out.elf"});
    const auto [status, output] = host::run(options);
    EXPECT_EQ(status, 1) << reason;
    EXPECT_THAT(output, testing::StartsWith(named.string() + ": "));
    EXPECT_THAT(output, HasSubstr(reason));
    if (at_least_lines == 1)
      EXPECT_EQ(std::ranges::count(output, '\n'), 1) << output;
    else
      EXPECT_GE(std::ranges::count(output, '\n'), at_least_lines) << output;
    EXPECT_EQ(host::read_text(folder / "out"), "earlier");
    EXPECT_TRUE(files() == before) << "a file was written or changed: " << reason;
    return output;
  }

  // Every file of the folder with what it holds, as `make image` may write none and change no input. A folder
  // that was made comes in empty.
  [[nodiscard]] std::map<host::path, host::bytes> files() const {
    std::map<host::path, host::bytes> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder / "."))
      found[entry.path()] = entry.is_regular_file() ? host::read_file(entry.path()) : host::bytes{};
    return found;
  }

  const host::scratch_folder folder;
  const host::path kernel = folder / "kernel", relocs = folder / "relocs";
};

TEST_F(Refusal, OfAKernelThatCouldNotBoot) {
  const struct {
    const char* reason;
    void (*spoil)(test_kernel&);
  } cases[] = {
      {"not an ELF file: give the kernel as the linker wrote it",
       [](test_kernel& k) { k.header.e_ident[1] = 'e'; }},
      {"not an x86-64 ELF64 file", [](test_kernel& k) { k.header.e_machine = EM_AARCH64; }},
      {"not an executable linked to a fixed address: link it without -pie",
       [](test_kernel& k) { k.header.e_type = ET_DYN; }},
      {"cut short: it ends inside a table or a segment that it describes",
       [](test_kernel& k) { k.segments[2].p_offset = U64_MAX - 8; }},
      {"no loadable segment", [](test_kernel& k) { k.segments.clear(); }},
      {"has an alignment (0x1000) that is not a multiple of 2 MiB: link the kernel with -z "
       "max-page-size=0x200000, or align its segments to 2 MiB in the linker script",
       [](test_kernel& k) { k.segments[1].p_align = 4096; }},
      {"file size and memory size: nothing clears its zeros, so they must be in the file; put a section with "
       "contents after .bss in the same segment",
       [](test_kernel& k) { k.segments[2].p_memsz++; }},
      {"below the physical address of the first text byte, 0x1000000",
       [](test_kernel& k) { k.segments[1].p_paddr = MIB; }},
      {"ascending order", [](test_kernel& k) { std::swap(k.segments[1], k.segments[2]); }},
      {"overlaps the one before it: each loadable segment must start at or after the physical end of the one "
       "before it",
       [](test_kernel& k) { k.segments[2].p_paddr--; }},
      {"move upwards from its file offset 0x400, and the unpacker moves segments only downwards",
       [](test_kernel& k) { k.segments[2].p_paddr += MIB; }},
      {"the entry 0xffffffff81000000 is not a physical address inside a loadable segment: give ENTRY the "
       "physical address, its virtual address less 0xffffffff80000000",
       [](test_kernel& k) { k.header.e_entry = KERNEL_TEXT_START; }},
      {"the entry", [](test_kernel& k) { k.header.e_entry = KERNEL_LINK_ADDRESS + 0x300; }},  // just past
      {"no section .text", [](test_kernel& k) { k.sections[0].name = ".code"; }},
      {".text is not in a segment", [](test_kernel& k) { k.sections[0].address += 2 * MIB; }},
      {"loaded at 0x1000000", [](test_kernel& k) { k.segments[0].p_paddr += 16 * MIB; }},
      {".bss reaches beyond the loadable segments: nothing clears it",
       [](test_kernel& k) { k.sections[2].size = 0x100; }},
      {"too large: its memory, from the first text byte to the end of .brk or of the last segment, takes "
       "1056964609 bytes, and the kernel mapping area holds 1056964608 (1008 MiB) from the first text byte, "
       "which is linked at 0xffffffff81000000 and loaded at 0x1000000",
       [](test_kernel& k) {
         k.sections.push_back({".brk", KERNEL_TEXT_START + 1008 * MIB, 1});
       }},
      {"no relocation records", [](test_kernel&) {}},
      {"fits no group of the relocation table: build the kernel with -mcmodel=kernel and without -fpic or "
       "-fpie, or give its table as RELOCS",
       [](test_kernel& k) { k.add_record(0, 0, R_X86_64_GOTPCREL, {}); }},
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
      {"fewer than three groups; it holds a zero word before each of its three groups", {0, 0}},
      {"more than three", {0, 0, 0, 0}},
      {"begin with a zero", {place_at(0), 0, 0, 0}},
      {"does not ascend", {0, place_at(8), place_at(8), 0, 0}},
      {"lies outside the kernel: a place lies from its first text byte, 0xffffffff81000000, to the start of "
       ".bss, 0xffffffff81000210",
       {0, 0, place_at(0x211), 0}},
      {"outside the kernel", {0, 0, 0, place_at(-1)}},
  };
  for (const auto& [reason, words] : cases) {
    host::write_file(relocs, {reinterpret_cast<const u8*>(words.data()), words.size() * sizeof(u32)});
    expect_refusal(relocs, reason, {"--relocs", relocs});
  }
  host::write_file(relocs, host::bytes(13));
  expect_refusal(relocs, "multiple of 4", {"--relocs", relocs});
  expect_refusal(folder / "missing", "No such file", {"--relocs", folder / "missing"});
  create_directory(folder / "folder");
  const auto [status, output] = host::run({built("image/pack-image"), "--parts", built("image/parts"),
                                           "--kernel", kernel, "--out", folder / "folder"});
  EXPECT_EQ(status, 1);
  EXPECT_EQ(output, (folder / "folder").string() +
                        ": not a regular file, such as a folder or a device: give the name of a file\n");
  EXPECT_TRUE(is_empty(folder / "folder"));
}

// Signing takes PEM text; the file that the signing tool could not read is the one named, with what to do.
TEST_F(Refusal, OfAKeyOrCertificateThatCannotSign) {
  host::write_file(kernel, sound_kernel().file());
  const host::path key = folder / "db.key", cert = folder / "db.crt", der = folder / "db.der";
  const host::path der_key = folder / "key.der", locked = folder / "locked.key",
                   old_locked = folder / "old.key";
  const host::path public_key = folder / "public.pem";
  const host::path locked_der = folder / "locked.der", cert_then_locked = folder / "both.pem";
  const host::path empty = folder / "empty";
  host::write_file(empty, {});
  host::run_checked({"openssl", "req", "-new", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=test",
                     "-keyout", key, "-out", cert});
  host::run_checked({"openssl", "x509", "-in", cert, "-outform", "DER", "-out", der});
  host::run_checked({"openssl", "pkey", "-in", key, "-outform", "DER", "-out", der_key});
  host::run_checked({"openssl", "pkey", "-in", key, "-aes256", "-passout", "pass:x", "-out", locked});
  host::run_checked(
      {"openssl", "rsa", "-in", key, "-aes256", "-traditional", "-passout", "pass:x", "-out", old_locked});
  host::run_checked({"openssl", "pkey", "-in", key, "-pubout", "-out", public_key});
  host::run_checked({"openssl", "pkcs8", "-topk8", "-in", key, "-outform", "DER", "-v2", "aes256", "-passout",
                     "pass:x", "-out", locked_der});
  host::bytes both = host::read_file(cert);
  host::append(both, host::read_file(locked));
  host::write_file(cert_then_locked, both);
  const host::path damaged = folder / "damaged.crt", damaged_key = folder / "damaged.key";
  host::write_file(damaged, host::bytes_of("-----BEGIN CERTIFICATE-----\nnone\n-----END CERTIFICATE-----\n"));
  host::write_file(damaged_key,
                   host::bytes_of("-----BEGIN PRIVATE KEY-----\nnone\n-----END PRIVATE KEY-----\n"));

  const struct {
    host::path key, cert, named;
    const char* reason;
  } cases[] = {
      {cert, cert, cert, "a certificate, given as the key: give it as CERT, and its private key as KEY"},
      {key, key, key, "a private key, given as the certificate: give it as KEY, and its certificate as CERT"},
      {locked, cert, locked,
       "an encrypted private key, which signing cannot use: write an unencrypted copy with `openssl pkey "
       "-in "},
      {old_locked, cert, old_locked, "an encrypted private key"},
      {key, locked, locked, "a private key, given as the certificate"},
      {public_key, cert, public_key, "a PEM file without a private key: KEY takes a \"PRIVATE KEY\""},
      {key, public_key, public_key, "a PEM file without a certificate: CERT takes a \"CERTIFICATE\" block"},
      {der_key, cert, der_key,
       "not a private key in PEM form; convert a DER key with `openssl pkey -inform DER"},
      {key, der, der,
       "not a certificate in PEM form; convert a DER certificate with `openssl x509 -inform DER"},
      {kernel, cert, kernel,
       "not a private key in PEM form, nor in DER form: KEY takes a \"PRIVATE KEY\" or \"RSA PRIVATE KEY\" "
       "block"},
      {key, kernel, kernel,
       "not a certificate in PEM form, nor in DER form: CERT takes a \"CERTIFICATE\" block"},
      {empty, cert, empty, "not a private key in PEM form, nor in DER form"},
      {key, empty, empty, "not a certificate in PEM form, nor in DER form"},
      // What a DER file holds decides as it does for PEM, and the pass phrase is asked for behind a
      // certificate.
      {der, cert, der, "a certificate, given as the key: give it as CERT"},
      {key, der_key, der_key, "a private key, given as the certificate"},
      {locked_der, cert, locked_der, "not a private key in PEM form; convert a DER key with `openssl pkey"},
      {key, locked_der, locked_der, "a private key, given as the certificate"},
      {cert_then_locked, cert, cert_then_locked, "an encrypted private key, which signing cannot use"},
  };
  for (const auto& [given_key, given_cert, named, reason] : cases)
    expect_refusal(named, reason, {"--key", given_key, "--cert", given_cert});
  // The commands in the texts do what they say.
  host::run_checked({"openssl", "pkey", "-in", locked, "-passin", "pass:x", "-out", folder / "plain.key"});
  host::run_checked({"openssl", "pkey", "-inform", "DER", "-in", der_key, "-out", folder / "key.pem"});
  host::run_checked({"openssl", "x509", "-inform", "DER", "-in", der, "-out", folder / "cert.pem"});
  host::write_file(relocs, host::bytes(12));
  for (const auto& [usable_key, usable_cert] :
       {std::pair{folder / "plain.key", cert}, std::pair{folder / "key.pem", folder / "cert.pem"}})
    EXPECT_EQ(
        host::run({built("image/pack-image"), "--parts", built("image/parts"), "--kernel", kernel, "--relocs",
                   relocs, "--out", folder / "out", "--key", usable_key, "--cert", usable_cert})
            .status,
        0);

  const std::string output =
      expect_refusal(damaged, "sbsign failed", {"--relocs", relocs, "--key", key, "--cert", damaged}, 3);
  EXPECT_THAT(output, testing::ContainsRegex("\n  [^\n]*certificate[^\n]*\n  [^ ]"));
  expect_refusal(damaged_key, "sbsign failed", {"--relocs", relocs, "--key", damaged_key, "--cert", cert}, 3);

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

// Two pairs of key and certificate, and files that hold both of the first pair, in either order.
struct Signing : Refusal {
  Signing() {
    host::write_file(kernel, sound_kernel().file());
    host::write_file(relocs, host::bytes(12));
    for (const auto& [new_key, new_cert] : {std::pair{key, cert}, std::pair{other_key, other_cert}})
      host::run_checked({"openssl", "req", "-new", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj",
                         "/CN=test", "-keyout", new_key, "-out", new_cert});
    for (const auto& [file, first, second] :
         {std::tuple{key_first, key, cert}, std::tuple{cert_first, cert, key}}) {
      host::bytes both = host::read_file(first);
      host::append(both, host::read_file(second));
      host::write_file(file, both);
    }
  }

  // As `make image` runs it, with the symbol file beside OUT.
  host::program_result pack(const host::path& given_kernel, const host::path& out, const host::path& symbols,
                            const host::path& given_key, const host::path& given_cert) const {
    return host::run({built("image/pack-image"), "--parts", built("image/parts"), "--kernel", given_kernel,
                      "--relocs", relocs, "--out", out, "--symbols", symbols, "--key", given_key, "--cert",
                      given_cert});
  }

  [[nodiscard]] bool verifies(const host::path& image, const host::path& with) const {
    return host::run({"sbverify", "--cert", with, image}).status == 0;
  }

  const host::path key = folder / "db.key", cert = folder / "db.crt";
  const host::path other_key = folder / "other.key", other_cert = folder / "other.crt";
  const host::path key_first = folder / "key-first.pem", cert_first = folder / "cert-first.pem";
};

// The signing tool takes such a file as KEY and as CERT, so the image tool does too, also through the command
// that `make image` runs.
TEST_F(Signing, TakesAFileThatHoldsTheKeyAndItsCertificate) {
  const std::pair<host::path, host::path> cases[] = {{key_first, key_first}, {cert_first, cert_first},
                                                     {key_first, cert},      {cert_first, cert},
                                                     {key, key_first},       {key, cert_first}};
  for (const auto& [given_key, given_cert] : cases) {
    remove(folder / "out");
    const auto [status, output] = pack(kernel, folder / "out", folder / "out.elf", given_key, given_cert);
    EXPECT_EQ(status, 0) << output;
    EXPECT_TRUE(verifies(folder / "out", cert)) << given_key << " " << given_cert;
  }
  EXPECT_FALSE(verifies(folder / "out", other_cert));
  // An OUT without a folder is in the current one.
  EXPECT_EQ(host::run({"env", "-C", folder / ".", built("image/pack-image"), "--parts", built("image/parts"),
                       "--kernel", kernel, "--relocs", relocs, "--out", "here", "--symbols", "here.elf",
                       "--key", key_first, "--cert", key_first})
                .status,
            0);
  EXPECT_TRUE(verifies(folder / "here", cert));

  const host::path out = folder / "made.img";
  const std::string commands =
      host::run_checked({"make", "-s", "-n", "-C", SOURCE_FOLDER, std::string("BUILD=") + BUILD_FOLDER,
                         "image", "KERNEL=" + kernel.string(), "RELOCS=" + relocs.string(),
                         "OUT=" + out.string(), "KEY=" + cert_first.string(), "CERT=" + cert_first.string()});
  const size_t packing = commands.find("\"" BUILD_FOLDER "/image/pack-image\"");
  ASSERT_NE(packing, std::string::npos) << commands;
  host::run_checked({"sh", "-c",
                     "KERNEL='" + kernel.string() + "' RELOCS='" + relocs.string() + "' OUT='" +
                         out.string() + "' KEY='" + cert_first.string() + "' CERT='" + cert_first.string() +
                         "'\nexport KERNEL RELOCS OUT KEY CERT\n" + commands.substr(packing)});
  EXPECT_TRUE(verifies(out, cert));
  EXPECT_TRUE(exists(folder / "made.img.elf"));
}

// Both are found out before the kernel is read, and neither OUT nor its symbol file is written.
TEST_F(Signing, RefusesAKeyOfAnotherPairAndAFolderThatIsMissingBeforeAnyWork) {
  const auto mismatch = [](const host::path& given_key, const host::path& given_cert) {
    return given_key.string() + ": the key KEY is not the private key of the certificate CERT, " +
           given_cert.string() + ": give the key and the certificate of one pair\n";
  };
  const auto folder_of = [](const host::path& file, const char* written, const char* wrong) {
    return file.parent_path().string() + ": the folder of " + written + ", " + file.string() + ", " + wrong +
           "\n";
  };
  const char* const missing = "does not exist: make it, or give OUT in a folder that exists";
  const host::path out = folder / "out", symbols = folder / "out.elf", absent = folder / "absent";
  const host::path no_kernel = folder / "no-kernel";
  const struct {
    host::path kernel, key, cert, out, symbols;
    std::string line;
  } cases[] = {
      {no_kernel, key, other_cert, out, symbols, mismatch(key, other_cert)},
      {kernel, other_key, key_first, out, symbols, mismatch(other_key, key_first)},
      {kernel, cert_first, other_cert, out, symbols, mismatch(cert_first, other_cert)},
      {no_kernel, key, cert, absent / "out", absent / "out.elf",
       folder_of(absent / "out", "the image OUT", missing)},
      {no_kernel, key, cert, out, absent / "out.elf",
       folder_of(absent / "out.elf", "the symbol file", missing)},
      {no_kernel, key, cert, cert / "out", cert / "out.elf",
       folder_of(cert / "out", "the image OUT", "is not a folder: give OUT in a folder")},
  };
  const std::map<host::path, host::bytes> before = files();
  for (const auto& row : cases) {
    const auto [status, output] = pack(row.kernel, row.out, row.symbols, row.key, row.cert);
    EXPECT_EQ(status, 1) << row.line;
    EXPECT_EQ(output, row.line);
    EXPECT_TRUE(files() == before) << row.line;
  }
}

// An image written over one of its inputs would lose it, by whatever name or link it is given.
TEST_F(Refusal, OfAnOutputThatIsAnInput) {
  const host::path key = folder / "db.key", cert = folder / "db.crt";
  host::run_checked({"openssl", "req", "-new", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=test",
                     "-keyout", key, "-out", cert});
  host::write_file(kernel, sound_kernel().file());
  host::write_file(relocs, host::bytes(12));
  create_hard_link(kernel, folder / "hard");
  create_symlink(kernel, folder / "soft");
  create_directory(folder / "sub");
  const std::map<host::path, host::bytes> inputs = {{kernel, host::read_file(kernel)},
                                                    {relocs, host::read_file(relocs)},
                                                    {key, host::read_file(key)},
                                                    {cert, host::read_file(cert)}};
  const struct {
    host::path out, symbols, named, other;
    const char* role;
  } cases[] = {
      {kernel, "", kernel, kernel, "the image OUT would be written over the kernel KERNEL"},
      {folder / "sub/../kernel", "", folder / "sub/../kernel", kernel, "the kernel KERNEL"},
      {folder / "hard", "", folder / "hard", kernel, "the kernel KERNEL"},
      {folder / "soft", "", folder / "soft", kernel, "the kernel KERNEL"},
      {relocs, "", relocs, relocs, "the relocation table RELOCS"},
      {key, "", key, key, "the key KEY"},
      {cert, "", cert, cert, "the certificate CERT"},
      {folder / "out", folder / "soft", folder / "soft", kernel,
       "the symbol file would be written over the kernel"},
      {folder / "out", folder / "out", folder / "out", folder / "out",
       "the symbol file would be written over the image OUT"},
  };
  for (const auto& [out, symbols, named, other, role] : cases) {
    std::vector<std::string> command = {built("image/pack-image"),
                                        "--parts",
                                        built("image/parts"),
                                        "--kernel",
                                        kernel,
                                        "--relocs",
                                        relocs,
                                        "--key",
                                        key,
                                        "--cert",
                                        cert,
                                        "--out",
                                        out};
    if (!symbols.empty()) command.insert(command.end(), {"--symbols", symbols});
    const auto [status, output] = host::run(command);
    EXPECT_EQ(status, 1) << role;
    EXPECT_THAT(output, testing::StartsWith(named.string() + ": ")) << output;
    EXPECT_THAT(output, HasSubstr(role)) << output;
    EXPECT_THAT(output, HasSubstr(other.string() + ", which is the same file: give OUT another name\n"))
        << output;
    for (const auto& [file, contents] : inputs)
      EXPECT_TRUE(host::read_file(file) == contents) << file << role;
    EXPECT_FALSE(exists(folder / "out"));
    EXPECT_TRUE(is_symlink(folder / "soft"));
  }
  const auto [status, output] =
      host::run({built("image/pack-image"), "--parts", built("image/parts"), "--kernel", kernel, "--relocs",
                 relocs, "--out", folder / "out", "--key", key});
  EXPECT_EQ(status, 1);
  EXPECT_EQ(output,
            "signing takes both a key and a certificate, and only KEY was given: give both, or neither "
            "for an unsigned image\n");
}

}  // namespace
}  // namespace boot::test
