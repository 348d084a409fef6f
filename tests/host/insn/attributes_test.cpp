// The attribute words that the lookups give. They are written as numbers, so that a misplaced field shows.
#include "tests/fakes/image.h"
#include "tests/host/insn/decoding.h"

namespace boot {
namespace {

using Attributes = test::with_tables;

constexpr insn_attr_t ESCAPE_0F = 0x20;
constexpr insn_attr_t GROUP_F7 = 0x8380;

TEST_F(Attributes, OfOneByteOpcodes) {
  const std::pair<u8, insn_attr_t> cases[] = {
      {0x0f, ESCAPE_0F}, {0x36, 10},       {0x62, 0x800f},   {0x6a, 0x11000}, {0x8f, 0x18100},
      {0x9a, 0x5000},    {0xa1, 0x840000}, {0xb8, 0x7000},   {0xc8, 0x22000}, {0xd5, 0x1010},
      {0xe4, 0x801000},  {0xe8, 0x16000},  {0xf7, GROUP_F7},
  };
  for (auto [opcode, attr] : cases) EXPECT_EQ(inat_get_opcode_attribute(opcode), attr) << host::hex(opcode);

  int described = 0;
  for (unsigned opcode = 0; opcode < 256; opcode++) described += inat_get_opcode_attribute(opcode) != 0;
  EXPECT_EQ(described, 210);
}

TEST_F(Attributes, OfTheOtherMaps) {
  const struct {
    u8 map, opcode, lpfx_id;
    insn_attr_t after_escape, under_vex;
  } cases[] = {
      {1, 0x01, 2, 0x8580, 0x8580},  // a group sorts its prefixes out itself
      {1, 0x31, 0, 0x800000, 0x800000},
      {1, 0xa2, 0, 0, 0},
      {1, 0x77, 1, 0x100000, 0},  // a prefix can be ignored; pp cannot
      {1, 0x84, 1, 0x16000, 0},
      {1, 0xa9, 0, 0x10000, 0x10000},
      {1, 0xc6, 0, 0x189000, 0x189000},
      {1, 0xb8, 0, 0x80000, 0x80000},
      {1, 0xb8, 1, 0, 0},
      {1, 0xb8, 2, 0x8000, 0x8000},
      {2, 0x0b, 0, 0x88000, 0x88000},
      {2, 0x0b, 1, 0x108000, 0x108000},
      {3, 0x03, 1, 0x509000, 0x509000},
      {3, 0xf0, 3, 0x309000, 0x309000},
      {4, 0x80, 0, 0, 0x509080},
      {4, 0x81, 1, 0, 0x250e080},
      {7, 0xf8, 0, 0, 0x80000},
      {7, 0xf8, 1, 0, 0},
      {7, 0xf8, 3, 0, 0x10b000},
      {0, 0x01, 0, 0, 0},
      {31, 0x01, 0, 0, 0},
      {32, 0x01, 0, 0, 0},
      {4, 0x81, 4, 0, 0},
  };
  for (auto [map, opcode, lpfx_id, after_escape, under_vex] : cases) {
    SCOPED_TRACE(testing::PrintToString(std::tuple{+map, host::hex(opcode), +lpfx_id}));
    EXPECT_EQ(inat_get_avx_attribute(opcode, map, lpfx_id), under_vex);
    if (map > 3) continue;
    EXPECT_EQ(inat_get_escape_attribute(opcode, lpfx_id, map * ESCAPE_0F), after_escape);
  }
}

TEST_F(Attributes, OfAGroupMemberAddToTheOpcodes) {
  constexpr insn_attr_t OPCODES_OWN = 0x800000;
  const struct {
    u8 group, reg, lpfx_id;
    insn_attr_t added;
  } cases[] = {
      {1, 0, 0, 0},         {5, 7, 0, 0x6000},  {7, 1, 1, 0xe000},    {9, 3, 0, 0x8000},
      {9, 4, 0, 0x18000},   {9, 7, 0, 0},       {10, 6, 0, 0x80000},  {10, 6, 1, 0},
      {10, 6, 3, 0x8000},   {11, 7, 2, 0x8000}, {17, 0, 1, 0x509000}, {18, 2, 0, 0x89000},
      {21, 2, 0, 0x188000}, {21, 2, 2, 0x8000}, {24, 7, 1, 0},        {27, 3, 0, 0x308000},
  };
  for (auto [group, reg, lpfx_id, added] : cases)
    EXPECT_EQ(inat_get_group_attribute(0xc7 | reg << 3, lpfx_id, OPCODES_OWN | group << 7),
              OPCODES_OWN | added)
        << "group " << +group << " /" << +reg << " under prefix " << +lpfx_id;
}

TEST(AttributesAtLoad, ComeFromThePrimaryTableAlone) {
  fake::reset_machine();
  EXPECT_EQ(inat_get_opcode_attribute(0xf7), GROUP_F7);
  EXPECT_EQ(inat_get_group_attribute(0, 0, GROUP_F7), 0x8000);
  EXPECT_EQ(inat_get_escape_attribute(0x10, 1, ESCAPE_0F), 0);
  EXPECT_EQ(inat_get_avx_attribute(0x10, 1, 1), 0);
}

}  // namespace
}  // namespace boot
