// The stub in confidential guests: the table of unaccepted memory, and what is accepted at once.
#include "coco/sev/status.h"
#include "tests/fakes/confidential_guest.h"
#include "tests/host/stub/stub.h"

namespace boot::test {
namespace {

using fake::guest_kind;

// BASE is a multiple of both unit sizes tried here, 2 and 4 MiB, so the offsets added to it alone
// decide which units a range covers whole and where its loose ends lie.
constexpr u64 BASE = 4 * GIB, UNIT = 2 * MIB;

struct guest_machine : firmware {
  explicit guest_machine(guest_kind kind) : firmware(64), guest(kind) {
    // A TDX guest is ready at this point. An SNP guest also runs under the firmware, and its blob
    // is then announced by a configuration table, whose address the boot is expected to hand on in
    // cc_blob_address.
    if (!guest.platform.is_snp()) return;
    guest.run_under_firmware();
    install_table("067b1f5f-cf26-44c5-8554-93d777912d42", guest.blob_address());
  }

  // The firmware's map and the platform's own record must both learn of the range:
  // checked_first_word walks the one and compares the stub's table with the other.
  void add_unaccepted(u64 start, u64 end) {
    map.push_back(memory(15, start, end - start));
    guest.platform.leave_unaccepted(start, end);
  }

  // Every page is either accepted or marked in the table, and never both.
  [[nodiscard]] u64 checked_first_word() const {
    const u64 address = table(UNACCEPTED_TABLE);
    // The table holds a version at 0, the unit size at 4, the base address at 8, the bitmap's size
    // in bytes at 16 and the bitmap itself from 24 on.
    const u64 unit_size = value_at<u32>(address + 4), base = value_at<u64>(address + 8),
              bits = 8 * value_at<u64>(address + 16);
    for (const efi_memory_descriptor& each : map) {
      for (u64 i = 0; each.type == efi_memory_type::unaccepted && i < each.number_of_pages; i++) {
        // For a page below the base the subtraction wraps round, so the test below asks for page
        // >= base before it trusts the unit.
        const u64 page = each.physical_start + i * PAGE_SIZE, unit = (page - base) / unit_size;
        const bool marked =
            page >= base && unit < bits && (value_at<u8>(address + 24 + unit / 8) & bit(unit % 8)) != 0;
        // Equality means that the page is both marked and accepted, or neither: the kernel would
        // accept it twice, or touch it without knowing that it must be accepted.
        if (marked == guest.platform.is_accepted(page, page + PAGE_SIZE))
          throw host::failure("page " + host::hex(page));
      }
    }
    return value_at<u64>(address + 24);
  }

  fake::confidential_guest guest;
};

TEST(Unaccepted, WholeUnitsAreMarkedAndTheRestIsAcceptedOnEveryPlatform) {
  for (const guest_kind kind : {guest_kind::snp, guest_kind::snp_under_svsm, guest_kind::tdx}) {
    guest_machine on(kind);
    on.add_unaccepted(BASE + MIB, BASE + 9 * MIB);
    on.add_unaccepted(BASE + 10 * MIB, BASE + 13 * MIB);
    on.add_unaccepted(BASE + 14 * MIB, BASE + 18 * MIB);
    const boot_params& bp = handed_over(on);

    const u64 table = on.table(UNACCEPTED_TABLE);
    EXPECT_THAT((value_at<std::array<u64, 3>>(table)), ElementsAre(join64(UNIT, 1), BASE, 2));
    EXPECT_THAT(on.allocations.at(table), testing::FieldsAre(24 + 8, efi_memory_type::acpi_reclaim, false));
    // The first range, 1 to 9 MiB, holds the whole units 1 to 3 and loses a MiB at each end. The
    // second, 3 MiB long, is shorter than two units and is accepted whole. The third is exactly
    // units 7 and 8. Nine units need the two bitmap bytes expected above.
    EXPECT_EQ(on.checked_first_word(), 0b1'1000'1110U);
    EXPECT_EQ(+bp.e820_table[1].type, 1U);
    EXPECT_EQ(+bp.cc_blob_address, kind == guest_kind::tdx ? 0 : on.guest.blob_address());
    EXPECT_EQ(sme_me_mask, kind == guest_kind::tdx ? 0 : on.guest.platform.encryption_bit);
  }
}

// An earlier stage's table keeps its own unit, here 2 or 4 MiB, and covers 8 units from its base. A range
// shorter than two units is accepted whole.
TEST(Unaccepted, WhatAnEarlierTableDoesNotCoverIsAccepted) {
  // Signed, so that a range can begin below the table's base; adding a negative offset to BASE
  // wraps to the right address.
  constexpr i64 U = UNIT, W = 2 * UNIT, P = PAGE_SIZE;
  const struct {
    i64 first, past;
    u32 unit;
    u64 marks;
  } cases[] = {
      {-2 * U, 2 * U, U, 0b11},
      {-5 * U, -U, U, 0},
      {6 * U, 11 * U, U, 0b1100'0000},
      {9 * U, 12 * U, U, 0},
      {-U, 9 * U, U, 0xff},
      {0, 2 * U, U, 0b11},
      {0, 2 * U - P, U, 0},
      {6 * U, 8 * U, U, 0b1100'0000},
      {U, 7 * U, W, 0b110},
      {0, 2 * W - P, W, 0},
      {0, 2 * W, W, 0b11},
      {7 * W - U, 9 * W, W, 0b1000'0000},
  };
  for (auto [first, past, unit, marks] : cases) {
    guest_machine on(guest_kind::tdx);
    bytes earlier = fake::unaccepted_memory_table(BASE, unit, {0});
    // The bitmap is one byte, hence the 8 units, but checked_first_word reads eight bytes. The
    // padding keeps that read inside the table and adds only zeros.
    earlier.resize(32);
    on.install_table(UNACCEPTED_TABLE, on.place(earlier));
    on.add_unaccepted(BASE + first, BASE + past);
    handed_over(on);
    // With 4 MiB units, the range from 2 to 14 MiB holds only units 1 and 2 whole, so the marks
    // are 0b110. With 2 MiB units, the range over units 6 to 10 keeps marks for 6 and 7 and has
    // the rest accepted.
    EXPECT_EQ(on.checked_first_word(), marks) << host::hex(first) << " " << host::hex(past) << " " << unit;
  }
}

TEST(Unaccepted, WithoutAUsableTableTheBootFails) {
  const struct {
    // The lambdas capture nothing, so each converts to this plain function pointer.
    void (*prepare)(guest_machine&);
    efi_status status;
    const char* error;
  } cases[] = {
      {[](auto& on) {
         on.install_table(UNACCEPTED_TABLE, on.place(fake::unaccepted_memory_table(0, UNIT, {}, 2)));
       },
       EFI_UNSUPPORTED, "Unknown version of unaccepted memory table"},
      {[](auto& on) { on.fail("AllocatePool", DEVICE_ERROR, 4); }, DEVICE_ERROR,
       "Failed to allocate unaccepted memory config table"},
      {[](auto& on) { on.fail("InstallConfigurationTable", DEVICE_ERROR); }, DEVICE_ERROR,
       "Failed to install unaccepted memory config table!"},
  };
  for (auto [prepare, status, error] : cases) {
    guest_machine on(guest_kind::tdx);
    // The range must be long enough to need a table, or the two failures of making one would not
    // be reached. The pool failure strikes the fifth AllocatePool call, so another allocation
    // earlier in the boot would move it elsewhere.
    on.add_unaccepted(BASE, BASE + GIB);
    prepare(on);
    EXPECT_EQ(on.boot().status, status);
    EXPECT_THAT(on.console(), testing::StartsWith(error_line(error) + error_line("exit_boot() failed!")));
  }
}

// The switch strips the encryption bit from the tables that it follows, so it must come after the set-up.
TEST(SnpGuest, SwitchesThePagingDepthOnceTheEncryptionBitIsKnown) {
  struct alignas(PAGE_SIZE) page_table {
    u64 entries[TABLE_ENTRIES];
  } top{};
  const fake::low_pages lower(PAGE_SIZE);
  guest_machine on(guest_kind::snp);
  const u64 encryption = on.guest.platform.encryption_bit;
  fake::cpu().add_five_levels();
  fake::cpu().cr4 |= CR4_LA57;
  fake::cpu().cr3 = address_of(&top) | encryption;
  // Both CR3 and this entry carry the encryption bit, and the entry has flags in its low bits too.
  // The expected CR3 is the bare address, so all of these must be masked off.
  top.entries[0] = lower.address() | encryption | 0x23;
  handed_over(on, "no5lvl");
  EXPECT_EQ(fake::cpu().cr3, lower.address());
}

TEST(SnpFeatures, AnUnsupportedOneIsRefusedWhileTheFirmwareCanStillSaySo) {
  guest_machine on(guest_kind::snp);
  // The bit is added to what the platform has already put in the register, so the guest still
  // counts as SNP. Bit 3 is the 0x8 of the message.
  fake::cpu().msrs[fake::SEV_STATUS_MSR] |= bit(3);
  EXPECT_EQ(on.boot().status, EFI_UNSUPPORTED);
  EXPECT_EQ(on.console(), error_line("Unsupported SEV-SNP features detected: 0x8"));
}

}  // namespace
}  // namespace boot::test
