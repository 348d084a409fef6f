// The image file as loaders and firmware read it: by offsets, without our own records.
#include <gmock/gmock.h>
#include <zlib.h>

#include "build_settings.h"
#include "image/payload.h"
#include "image_format.h"
#include "tests/support/built.h"
#include "tests/support/test_kernel.h"

namespace boot::test {
namespace {

struct image_file {
  explicit image_file(const host::path& name) : data(host::read_file(name)) {}

  [[nodiscard]] u64 field(u64 offset, unsigned width) const {
    u64 value = 0;
    std::ranges::copy(host::slice(data, offset, width), reinterpret_cast<u8*>(&value));
    return value;
  }
  [[nodiscard]] std::string text(u64 offset) const { return reinterpret_cast<const char*>(&data.at(offset)); }
  [[nodiscard]] u64 head() const { return (field(0x1f1, 1) + 1) * 512; }

  host::bytes data;
};

// A field of a section header, counted from the first one.
u64 section_field(const image_file& file, unsigned section, u64 offset) {
  return file.field(0xf8 + 40 * section + offset, 4);
}

u64 symbol(const char* name, const char* program) {
  return host::elf_file(host::read_file(built(program))).symbol_value(name);
}
u64 in_setup(const char* name) { return symbol(name, "image/parts/setup.elf"); }
u64 from_head(const char* name) { return symbol(name, "bootimage.elf"); }

// Each field where the published layouts put it, with the value that it must hold or the rule that makes it.
TEST(ImageFile, EachHeaderFieldHoldsItsValue) {
  const image_file file(built("bootimage"));
  constexpr unsigned SETUP = 0, COMPAT = 1, TEXT = 2, SBAT = 3, DATA = 4;
  const u64 head = section_field(file, TEXT, 12), data = section_field(file, DATA, 12);
  const u64 compat = section_field(file, COMPAT, 12);
  const struct {
    const char* name;
    u64 offset;
    unsigned width;
    u64 value;
  } fields[] = {
      {"MS-DOS magic", 0x00, 2, 0x5a4d},
      {"MS-DOS kernel magic", 0x38, 4, 0x818223cd},
      {"PE header offset", 0x3c, 4, 0x40},
      {"PE signature", 0x40, 4, fourcc("PE\0\0")},
      {"Machine", 0x44, 2, 0x8664},
      {"NumberOfSections", 0x46, 2, 5},
      {"TimeDateStamp", 0x48, 4, 0},
      {"PointerToSymbolTable", 0x4c, 4, 0},
      {"NumberOfSymbols", 0x50, 4, 1},
      {"SizeOfOptionalHeader", 0x54, 2, 0xa0},
      {"Characteristics", 0x56, 2, 0x206},
      {"Magic", 0x58, 2, 0x20b},
      {"MajorLinkerVersion", 0x5a, 1, 2},
      {"MinorLinkerVersion", 0x5b, 1, 20},
      {"SizeOfCode", 0x5c, 4, section_field(file, TEXT, 8) + section_field(file, SBAT, 8)},
      {"SizeOfInitializedData", 0x60, 4, section_field(file, DATA, 8)},
      {"SizeOfUninitializedData", 0x64, 4, 0},
      {"AddressOfEntryPoint", 0x68, 4, head + from_head("pe_entry64")},
      {"BaseOfCode", 0x6c, 4, head},
      {"ImageBase", 0x70, 8, 0},
      {"SectionAlignment", 0x78, 4, 0x1000},
      {"FileAlignment", 0x7c, 4, 0x200},
      {"operating-system version", 0x80, 4, 0},
      {"image version", 0x84, 4, 3},
      {"subsystem version", 0x88, 4, 0},
      {"Win32VersionValue", 0x8c, 4, 0},
      {"SizeOfImage", 0x90, 4, data + section_field(file, DATA, 8)},
      {"SizeOfHeaders", 0x94, 4, 0x1000},
      {"CheckSum", 0x98, 4, 0},
      {"Subsystem", 0x9c, 2, 10},
      {"DllCharacteristics", 0x9e, 2, 0x100},
      {"SizeOfStackReserve", 0xa0, 8, 0},
      {"SizeOfStackCommit", 0xa8, 8, 0},
      {"SizeOfHeapReserve", 0xb0, 8, 0},
      {"SizeOfHeapCommit", 0xb8, 8, 0},
      {"LoaderFlags", 0xc0, 4, 0},
      {"NumberOfRvaAndSizes", 0xc4, 4, 6},
      {".setup address", 0xf8 + 12, 4, 0x1000},
      {".setup", 0xf8 + 8, 4, compat - 0x1000},
      {".compat", 0xf8 + 40 + 8, 4, 0x1000},
      {".sbat", 0xf8 + 3 * 40 + 8, 4, 0x1000},
      {".data in the file", 0xf8 + 4 * 40 + 16, 4, from_head("_edata") - from_head("_data")},
      {"setup_sects", 0x1f1, 1, head / 512 - 1},
      {"root_flags", 0x1f2, 2, 1},
      {"syssize", 0x1f4, 4, (data + section_field(file, DATA, 16) - head) / 16},
      {"ram_size", 0x1f8, 2, 0},
      {"vid_mode", 0x1fa, 2, 0xffff},
      {"root_dev", 0x1fc, 2, 0},
      {"boot_flag", 0x1fe, 2, 0xaa55},
      {"jump", 0x200, 2, 0xeb | (in_setup("setup_start") - 0x202) << 8},
      {"header", 0x202, 4, fourcc("HdrS")},
      {"version", 0x206, 2, 0x020f},
      {"realmode_swtch", 0x208, 4, 0},
      {"start_sys_seg", 0x20c, 2, 0x1000},
      {"kernel_version", 0x20e, 2, in_setup("version_text") - 0x200},
      {"type_of_loader", 0x210, 1, 0},
      {"loadflags", 0x211, 1, 0x01},
      {"setup_move_size", 0x212, 2, 0x8000},
      {"code32_start", 0x214, 4, 0x100000},
      {"ramdisk_image", 0x218, 4, 0},
      {"ramdisk_size", 0x21c, 4, 0},
      {"bootsect_kludge", 0x220, 4, 0},
      {"heap_end_ptr", 0x224, 2, in_setup("setup_stack_top") - 0x200},
      {"ext_loader_ver", 0x226, 1, 0},
      {"ext_loader_type", 0x227, 1, 0},
      {"cmd_line_ptr", 0x228, 4, 0},
      {"initrd_addr_max", 0x22c, 4, 0x7fffffff},
      {"kernel_alignment", 0x230, 4, 0x200000},
      {"relocatable_kernel", 0x234, 1, 1},
      {"min_alignment", 0x235, 1, 0x15},
      {"xloadflags", 0x236, 2, 0x7f},
      {"cmdline_size", 0x238, 4, 0x7ff},
      {"hardware_subarch", 0x23c, 4, 0},
      {"hardware_subarch_data", 0x240, 8, 0},
      {"payload_offset", 0x248, 4, from_head("_payload")},
      {"payload_length", 0x24c, 4, from_head("_payload_size")},
      {"setup_data", 0x250, 8, 0},
      {"pref_address", 0x258, 8, 0x1000000},
      {"handover_offset", 0x264, 4, from_head("handover_entry32")},
      {"kernel_info_offset", 0x268, 4, from_head("_kernel_info")},
      {".compat type", compat, 1, 1},
      {".compat length", compat + 1, 1, 8},
      {".compat machine", compat + 2, 2, 0x014c},
      {".compat entry", compat + 4, 4, head + from_head("compat_entry32")},
      {".compat end", compat + 8, 1, 0},
  };
  for (auto [name, offset, width, value] : fields) EXPECT_EQ(file.field(offset, width), value) << name;

  // What lies between the fields.
  EXPECT_THAT(host::slice(file.data, 0x02, 0x36), testing::Each(0)) << "MS-DOS header";
  EXPECT_THAT(host::slice(file.data, 0xc8, 6 * 8), testing::Each(0)) << "data directories";
  for (const unsigned section : {SETUP, COMPAT, TEXT, SBAT, DATA})
    EXPECT_THAT(host::slice(file.data, 0xf8 + 40 * section + 24, 12), testing::Each(0)) << section;
  EXPECT_THAT(host::slice(file.data, 0x1c0, 49), testing::Each(0xff)) << "in front of the boot header";
  EXPECT_EQ(file.field(0x1ef, 1), 0xffU) << "sentinel";

  const u64 info = head + file.field(0x268, 4);
  EXPECT_EQ(file.field(info, 8), join64(16, fourcc("QToP")));
  EXPECT_EQ(file.field(info + 8, 8), join64(0x80000009, 16));
  EXPECT_THAT(
      file.text(0x200 + file.field(0x20e, 2)),
      testing::MatchesRegex(KERNEL_RELEASE " \\([^ ]+@[^ ]+\\) #1 SMP PREEMPT_DYNAMIC .* UTC [0-9]{4}"));
}

// While it unpacks, the protected-mode part runs from a copy at the top of [output, output + init_size), and
// what lies below the copy must take the payload as it is inflated, the unpacked payload and the placed
// kernel, and, for a part that was loaded at output, the copy's stack. Each term against the image's own
// symbols.
TEST(ImageFile, InitSizeHoldsEveryTermAndNoMore) {
  const image_file file(built("bootimage"));
  const u64 init_size = file.field(0x260, 4), part = from_head("_end");
  const auto constants = load<build_constants>(&file.data.at(file.head() + from_head("_build_constants")));
  const host::byte_span member =
      host::slice(file.data, file.head() + file.field(0x248, 4), file.field(0x24c, 4));
  ASSERT_EQ(file.field(0x24c, 4), constants.payload_packed_len);
  EXPECT_EQ(part, file.field(0x90, 4) - file.head()) << "the part's memory size";
  ASSERT_GT(init_size, part);

  // Each term, for a copy this far above output.
  const auto terms = [&](u64 copy) {
    return std::array{
        copy + from_head("_payload") >= host::inflation_lead(member),
        copy + from_head("_text") > max<u64>(constants.payload_unpacked_len, constants.kernel_mem_size),
        copy >= from_head("_ebss") - from_head("_bss"),
    };
  };
  const u64 copy = init_size - part;
  EXPECT_TRUE(is_aligned(copy, PAGE_SIZE));
  EXPECT_THAT(terms(copy), testing::Each(true));
  EXPECT_THAT(terms(copy - PAGE_SIZE), testing::Contains(false)) << "a page to spare";
}

TEST(ImageFile, ItsSectionsFollowEachOtherAtTheirOwnAddresses) {
  const image_file file(built("bootimage"));
  const std::pair<const char*, u64> sections[] = {{".setup", 0x42000040},
                                                  {".compat", 0x42000040},
                                                  {".text", 0x60000020},
                                                  {".sbat", 0x42000040},
                                                  {".data", 0xc0000040}};
  std::map<std::string, u64> start;
  u64 header = 0xf8, memory_end = 0x1000, file_end = 0;
  for (auto [name, characteristics] : sections) {
    EXPECT_EQ(file.text(header), name);
    EXPECT_EQ(file.field(header + 12, 4), memory_end) << name;
    EXPECT_EQ(file.field(header + 20, 4), memory_end) << name;
    EXPECT_EQ(file.field(header + 36, 4), characteristics) << name;
    start[name] = memory_end;
    file_end = memory_end + file.field(header + 16, 4);
    memory_end += file.field(header + 8, 4);
    EXPECT_TRUE(is_aligned(memory_end, 0x1000) && is_aligned(file_end, 0x200) && file_end > start[name])
        << name;
    header += 40;
  }
  EXPECT_EQ(file.field(0x90, 4), memory_end);
  EXPECT_EQ(file.data.size(), file_end);
  EXPECT_EQ(file.head(), start[".text"]);
  EXPECT_EQ(file.head() + file.field(0x1f4, 4) * 16, file_end);
  EXPECT_THAT(file.text(start[".sbat"]),
              testing::MatchesRegex("sbat,1,SBAT Version,sbat,1,[^,\n]+\n([^,\n]+,){5}[^,\n]+\n"));
  EXPECT_EQ(crc32_z(0, file.data.data(), file_end - 4), low32(~file.field(file_end - 4, 4)));
}

TEST(ImageFile, CarriesTheKernelAndItsTableAndIsTheSameEachTime) {
  test_kernel kernel(noise(70000));
  kernel.relocs = {{place_at(8)}, {}, {place_at(1), place_at(70000)}};
  kernel.sections.push_back({".brk", KERNEL_TEXT_START + 9 * MIB, 1});
  const host::scratch_folder folder, other_folder;
  const image_file file(kernel.make_image(folder));
  EXPECT_TRUE(file.data == image_file(kernel.make_image(other_folder)).data);
  EXPECT_GT(file.field(0x260, 4), 9 * MIB);

  const host::byte_span member =
      host::slice(file.data, file.head() + file.field(0x248, 4), file.field(0x24c, 4));
  EXPECT_THAT(host::bytes(member.begin(), member.begin() + 10),
              testing::ElementsAre(0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 2, 3));
  host::write_file(folder / "member.gz", member);
  host::run_checked({"gzip", "--decompress", folder / "member.gz"});
  host::bytes expected = kernel.file();
  host::append(expected, host::record_bytes(std::array<u32, 6>{0, 0x81000008, 0, 0, 0x81000001, 0x81011170}));
  EXPECT_TRUE(host::read_file(folder / "member") == expected);
}

// Zeros put the output far ahead, and the noise behind them then takes more room packed than unpacked.
TEST(Payload, ItsLeadIsMeasuredWhereItIsGreatest) {
  host::bytes data(4 * MIB);
  host::append(data, noise(4 * MIB));
  const host::bytes member = host::gzip(data);
  const u64 zeros_packed = host::gzip(host::bytes(4 * MIB)).size();
  EXPECT_GT(host::inflation_lead(member), 4 * MIB - zeros_packed);
  EXPECT_LT(host::inflation_lead(member), 4 * MIB);
}

TEST(ImageLink, FailsWhenInitialisedDataHoldsAnAddress) {
  const host::scratch_folder folder;
  copy(built("image/parts"), folder / "parts");
  host::write_file(folder / "extra.s",
                   host::bytes_of(".section .head, \"ax\"\n.long place - .\n.data\nplace: .quad _text\n"));
  host::run_checked({"as", "--noexecstack", folder / "extra.s", "-o", folder / "extra.o"});
  host::run_checked({"ar", "r", folder / "parts/libprotected_mode.a", folder / "extra.o"});
  const auto [status, output] = host::run({built("image/pack-image"), "--parts", folder / "parts", "--kernel",
                                           built("standin/standin.elf"), "--out", folder / "out"});
  EXPECT_EQ(status, 1);
  EXPECT_THAT(output, testing::HasSubstr("holds an address"));
}

}  // namespace
}  // namespace boot::test
