// The image file as loaders and firmware read it: by offsets, without our own records.
#include <gmock/gmock.h>
#include <zlib.h>

#include "image/payload.h"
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

TEST(ImageFile, HasTheFixedHeaderFields) {
  const image_file file(built("bootimage"));
  const struct {
    u64 offset;
    unsigned width;
    u64 value;
  } fields[] = {
      // The PE headers.
      {0x00, 2, 0x5a4d},
      {0x38, 8, 0x40818223cd},
      {0x40, 8, 0x0005866400004550},
      {0x48, 8, 0},
      {0x50, 8, 0x020600a000000001},
      {0x58, 4, 0x1402020b},
      {0x70, 8, 0},
      {0x78, 8, 0x20000001000},
      {0x80, 8, 0x300000000},
      {0x94, 8, 0x1000},
      {0x9c, 4, 0x0100000a},
      {0xc0, 8, 0x600000000},
      {0xe8, 8, 0},
      // The boot header, and `sentinel` in front of it.
      {0x1c0, 8, U64_MAX},
      {0x1e9, 8, U64_MAX},
      {0x1f2, 2, 1},
      {0x1f8, 8, 0xaa550000ffff0000},
      {0x200, 8, 0x020f537264486aeb},
      {0x208, 6, 0x100000000000},
      {0x210, 8, 0x0010000080000100},
      {0x228, 8, 0x7fffffff00000000},
      {0x230, 8, 0x007f150100200000},
      {0x238, 8, 0x7ff},
      {0x250, 8, 0},
      {0x258, 8, 0x1000000},
  };
  for (auto [offset, width, value] : fields)
    EXPECT_EQ(file.field(offset, width), value) << std::hex << offset;

  const u64 info = file.head() + file.field(0x268, 4);
  EXPECT_EQ(file.field(info, 8), join64(16, fourcc("QToP")));
  EXPECT_EQ(file.field(info + 8, 8), join64(0x80000009, 16));
  EXPECT_THAT(file.text(0x200 + file.field(0x20e, 2)),
              testing::MatchesRegex("[^ ]+ \\([^ ]+@[^ ]+\\) #1 SMP PREEMPT_DYNAMIC .* UTC [0-9]{4}"));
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
