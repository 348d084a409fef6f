// The three memory queries.
#include <gtest/gtest.h>

#include "tests/fakes/bios.h"

namespace boot {
namespace {

using fake::bios_registers;

TEST(MemoryMap, IsTakenAsFarAsItIsSoundAndFits) {
  const struct {
    // carry_at and unsigned_at number the call, from 1, whose answer is spoiled, and 0 spoils
    // none. A carry at the third call ends the map and keeps the two entries before it, while a
    // bad signature there throws the whole map away. The table holds 128 entries, so of 130 the
    // last two are dropped.
    unsigned offered, carry_at, unsigned_at, stored;
  } cases[] = {{0, 0, 0, 0}, {1, 0, 0, 1}, {128, 0, 0, 128}, {130, 0, 0, 128}, {5, 3, 0, 2}, {5, 0, 3, 0}};
  for (const auto& row : cases) {
    SCOPED_TRACE(testing::Message() << row.offered << " " << row.carry_at << " " << row.unsigned_at);
    fake::bios machine;
    for (u64 i = 0; i < row.offered; i++) machine.memory_map.push_back({i * GIB, i + 1, E820_TYPE_NVS});
    machine.after_call = [&](u8, const bios_registers& in, bios_registers& out) {
      if (in.a.value != 0xe820) return;
      if (machine.count_calls(0x15, 0xe820) == row.carry_at) out.set_carry(true);
      // The signature must be compared over all of EAX. This value has nothing in the upper half,
      // so a look at AX alone would not be enough.
      if (machine.count_calls(0x15, 0xe820) == row.unsigned_at) out.a.value = 0x4150;
    };
    const boot_params bp = machine.run();
    // This has to stop the test on a mismatch, because the loop below indexes both arrays by the
    // stored count.
    ASSERT_EQ(bp.e820_entries, row.stored);
    for (unsigned i = 0; i < row.stored; i++)
      EXPECT_EQ(memcmp(&bp.e820_table[i], &machine.memory_map[i], 20), 0) << i;
    EXPECT_EQ(load<u64>(bp.padding7), 0U);
  }
}

// One buffer takes every entry as the BIOS wrote it: a BIOS may write fewer bytes than asked for, or more
// when it is let.
TEST(MemoryMap, KeepsWhatAShortAnswerLeavesInTheBuffer) {
  for (const unsigned later_bytes : {16U, 20U, 24U}) {
    SCOPED_TRACE(later_bytes);
    fake::bios machine;
    machine.memory_map = {
        {0, 0x9fc00, E820_TYPE_RAM}, {MIB, GIB, E820_TYPE_NVS}, {4 * GIB, MIB, E820_TYPE_NVS}};
    machine.after_call = [&](u8, const bios_registers& in, bios_registers&) {
      if (in.a.value != 0xe820) return;
      EXPECT_EQ(in.c.value, 20U);
      // The hook runs after the call has been answered, so the first entry is written at the
      // default length and only later ones at later_bytes.
      machine.e820_bytes = later_bytes;
    };
    const boot_params bp = machine.run();
    ASSERT_EQ(bp.e820_entries, 3);
    for (unsigned i = 0; i < 3; i++) {
      EXPECT_EQ(bp.e820_table[i].addr, machine.memory_map[i].addr);
      EXPECT_EQ(bp.e820_table[i].size, machine.memory_map[i].size);
      // Sixteen bytes cover the address and the size only. The type of the second and third
      // entries is then what the first answer left in the buffer, which is RAM.
      EXPECT_EQ(bp.e820_table[i].type,
                i == 0 || later_bytes != 16 ? machine.memory_map[i].type : E820_TYPE_RAM);
    }
  }
}

// AX counts KiB from 1 MiB and BX blocks of 64 KiB from 16 MiB, and CX and DX replace them if
// either is nonzero. BX counts only if AX is exactly 0x3c00, the full 15 MiB: 0x3c00 + 0x100 * 64
// = 0x7c00. A smaller AX stands alone, and a larger one or a set carry gives 0.
TEST(MemorySizes, ComeFromEitherPairOfRegisters) {
  const struct {
    bool carry;
    u16 ax, bx, cx, dx;
    u32 kib;
  } cases[] = {
      {false, 0x3c00, 0x0100, 0, 0, 0x7c00},     {false, 0x3c00, 0x0100, 0x1000, 0, 0x1000},
      {false, 0, 0, 0x3c00, 0xffff, 0x403bc0},   {false, 0x3c00, 0x0100, 0, 1, 0},
      {false, 0x3bff, 0x0100, 0, 0, 0x3bff},     {false, 0x3c01, 0x0100, 0, 0, 0},
      {true, 0x3c00, 0x0100, 0x3c00, 0x0100, 0},
  };
  for (const auto& row : cases) {
    fake::bios machine;
    machine.after_call = [&](u8, const bios_registers& in, bios_registers& out) {
      // The older query's answer is stored whatever the carry flag says, so ext_mem_k must be
      // 0xfc00 in every row.
      if (in.a.value == 0x8800) out.a.value = 0xfc00;  // and carry stays set
      if (in.a.value != 0xe801) return;
      out.a = {row.ax}, out.b = {row.bx}, out.c = {row.cx}, out.d = {row.dx};
      out.set_carry(row.carry);
    };
    const boot_params bp = machine.run();
    EXPECT_EQ(bp.alt_mem_k, row.kib) << &row - cases;
    EXPECT_EQ(bp.screen_info.ext_mem_k, 0xfc00);
  }
}

}  // namespace
}  // namespace boot
