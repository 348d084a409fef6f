// The table of unaccepted memory, its bitmap, and acceptance on the UEFI roads.
#include "coco/accept.h"

#include "coco/bitmap.h"
#include "coco/sev/setup.h"
#include "coco/sev/status.h"
#include "tests/host/coco/guest_machine.h"

namespace boot {
namespace {

using enum guest_kind;

constexpr u64 BASE = 4 * GIB;

// The map ends with its last bit's byte, so the sanitizer sees any access beyond that.
TEST(Bitmap, EveryRunIsSetFoundAndCleared) {
  // 139 bits are 17 full bytes and 3 bits of an 18th, so runs cross both byte and word borders and
  // the map does not end on either.
  constexpr u32 BITS = 139;
  for (u32 start = 0; start < BITS; start++)
    for (u32 end = start; end <= BITS; end++) {
      host::bytes ones(18, 0), zeros(18, 0xff);
      __bitmap_set(ones.data(), start, end - start);
      __bitmap_clear(zeros.data(), start, end - start);
      // All 144 bits are compared, with the five behind BITS, so a change outside the run is
      // noticed even there.
      for (u32 i = 0; i < 8 * 18; i++) {
        const int inside = i >= start && i < end;
        ASSERT_TRUE((ones[i / 8] >> i % 8 & 1) == inside && (zeros[i / 8] >> i % 8 & 1) != inside);
      }
      // An empty run, where start equals end, leaves nothing to find, and a search without a find
      // returns the size it was given.
      const u32 first = start < end ? start : BITS;
      ASSERT_EQ(_find_next_bit(ones.data(), BITS, 0), first);
      ASSERT_EQ(_find_next_zero_bit(zeros.data(), BITS, 0), first);
      ASSERT_EQ(_find_next_zero_bit(ones.data(), BITS, start), end);
      ASSERT_EQ(_find_next_bit(ones.data(), BITS, end), BITS);
      // The size ends before the run does begin: with start 10 the search covers 5 bits and must
      // return 5, although bit 10 may be set in the same byte or word.
      ASSERT_EQ(_find_next_bit(ones.data(), start / 2, 0), start / 2);
    }
}

TEST(UnacceptedTable, IsOptionalButMustBeOfOurVersion) {
  guest_machine machine(tdx);
  // The expectation inside is reached only if the call returns; with the unknown version the guest
  // halts first.
  const auto output = [&] { return machine.halt_output([] { EXPECT_FALSE(unaccepted_table_init()); }); };
  output();
  // Without a table, a request for all of memory has to pass silently.
  accept_memory(0, U64_MAX);
  machine.offer_tables({{fake::CC_BLOB_GUID, 8}});
  output();
  EXPECT_EQ(machine.console(), "");

  machine.bp.efi_info.efi_systab = 0;
  output();
  machine.offer_tables(
      {{fake::UNACCEPTED_MEMORY_GUID, machine.place(fake::unaccepted_memory_table(BASE, 2 * MIB, {}, 2))}});
  // The console text adds up over the calls: the warning stems from the call without a system
  // table, the halt from this one.
  EXPECT_EQ(output(), fake::warning_text("EFI config table not found.") +
                          fake::halt_text("Unknown version of unaccepted memory table\n"));
}

// Bit i stands for the 2 MiB from BASE + 2 MiB * i. In the first row, 3 to 9 MiB touches units 1
// to 4; 0x3c marks units 2 to 5, so 2, 3 and 4 are taken and 0x20 remains. The end is exclusive:
// BASE takes nothing, while BASE + 1 takes the whole of unit 0.
TEST(AcceptMemory, TakesEveryMarkedUnitThatTheRangeTouches) {
  const struct {
    u64 start, end;
    u8 before, after;
  } cases[] = {
      {BASE + 3 * MIB, BASE + 9 * MIB, 0x3c, 0x20},
      {BASE + 5 * MIB, BASE + 6 * MIB, 0xff, 0xfb},
      {0, BASE - 1, 0xff, 0xff},
      {0, BASE, 0xff, 0xff},
      {0, BASE + 1, 0xff, 0xfe},
      {BASE + 16 * MIB, U64_MAX, 0xff, 0xff},
      {0, U64_MAX, 0xb5, 0x00},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(&row - cases);
    guest_machine machine(tdx);
    const u64 table = machine.place(fake::unaccepted_memory_table(BASE, 2 * MIB, {row.before}));
    machine.offer_tables({{fake::UNACCEPTED_MEMORY_GUID, table}});
    const auto unit = [](unsigned i) { return BASE + 2 * MIB * i; };
    // Units without a mark count as accepted from the start, as the table says.
    for (unsigned i = 0; i < 8; i++)
      if ((row.before & bit(i)) != 0) machine.platform.leave_unaccepted(unit(i), unit(i + 1));

    ASSERT_TRUE(unaccepted_table_init());
    accept_memory(row.start, row.end);
    // The bitmap follows the 24 bytes of the table's header.
    EXPECT_EQ(*pointer_to<u8>(table + 24), row.after);
    for (unsigned i = 0; i < 8; i++)
      EXPECT_EQ(machine.platform.is_accepted(unit(i), unit(i + 1)), (row.after & bit(i)) == 0) << i;
    // 0xb5 consists of four separate runs, yet at most one CPUID may be spent on the row.
    EXPECT_LE(cpu().cpuid_count, 1U);
  }
}

// A mark is cleared once its run is accepted. 0x0d marks unit 0 and units 2 to 3. On TDX the first
// run succeeds and the second fails, which leaves 0x0c; on SEV-ES the first already fails, so all
// marks stay.
TEST(AcceptMemory, AFailureLeavesTheMarksOfItsRun) {
  const std::tuple<guest_kind, const char*, u8> cases[] = {
      {tdx, "TDX: Failed to accept memory", 0x0c},
      {sev_es, "Cannot accept memory: unknown platform\n", 0x0d}};
  for (const auto& [kind, message, marks] : cases) {
    guest_machine machine(kind);
    unaccepted_table = pointer_to<efi_unaccepted_memory>(
        machine.place(fake::unaccepted_memory_table(BASE, 2 * MIB, {0x0d})));
    // Units 0 to 2 are left unaccepted, but unit 3 is not, although it is marked.
    machine.platform.leave_unaccepted(BASE, BASE + 6 * MIB);
    EXPECT_EQ(machine.halt_output([] { accept_memory(0, U64_MAX); }), fake::halt_text(message));
    EXPECT_EQ(*unaccepted_table->bitmap(), marks);
  }
}

// The mark in the map must not matter, and the zero must not be used as a divisor.
TEST(AcceptMemory, ATableWithoutAUnitSizeDescribesNothing) {
  guest_machine machine(tdx);
  unaccepted_table =
      pointer_to<efi_unaccepted_memory>(machine.place(fake::unaccepted_memory_table(0, 0, {1})));
  accept_memory(0, GIB);
  EXPECT_THAT(machine.platform.page_operations, testing::IsEmpty());
}

TEST(UnderFirmware, MemoryIsAcceptedAndTheFirmwareCanStillHandleVc) {
  for (const guest_kind kind : {snp, snp_under_svsm, tdx}) {
    SCOPED_TRACE(static_cast<int>(kind));
    guest_machine machine(kind);
    machine.guest.run_under_firmware();
    machine.offer_tables({{fake::CC_BLOB_GUID, machine.guest.blob_address()}});
    cpu().flags |= bit(9);

    // The first range starts one page below a 2 MiB border and also ends off one, so it cannot be
    // accepted in large pages alone. The second is a single page.
    for (const memory_range range : {memory_range{BASE - PAGE_SIZE, 3 * MIB}, {2 * BASE, PAGE_SIZE}}) {
      // One page more than is asked for is left unaccepted, to show that acceptance stops at the
      // end.
      machine.platform.leave_unaccepted(range.start, range.end() + PAGE_SIZE);
      platform_accept_range(range.start, range.end());
      EXPECT_TRUE(machine.platform.is_accepted(range.start, range.end()));
      EXPECT_FALSE(machine.platform.is_accepted(range.end(), range.end() + PAGE_SIZE));
    }
    // Acceptance got by without a request through the shared page and without page tables of its
    // own.
    EXPECT_THAT(machine.platform.page_requests, testing::IsEmpty());
    EXPECT_EQ(cpu().cr3, 0U);

    sev_guest_setup(&machine.bp);
    EXPECT_EQ(sev_status, kind == tdx ? 0U : 7U);
    // Bit 9 was set before the first acceptance and has to survive both that and the setup.
    EXPECT_NE(cpu().flags & bit(9), 0U);
  }
}

}  // namespace
}  // namespace boot
