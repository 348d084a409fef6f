// Accepting the memory of an SEV-SNP guest, at VMPL0 and under an SVSM.
#include "coco/sev/page_state.h"

#include "coco/sev/boot_ghcb.h"
#include "coco/sev/svsm.h"
#include "tests/host/coco/guest_machine.h"

namespace boot {
namespace {

using testing::ElementsAre;

// Runs memory acceptance and the single-page changes on a fake platform, then compares the ranges
// validated, the page-state requests and the SVSM calls with what was asked for. snp_machine
// brings a guest up to a working GHCB, clears what that recorded and leaves 1 MiB to 256 MiB
// unaccepted. The faulty cases set a hook or a field on the platform before the call and expect
// the guest to end: with NO_STATE_CHANGE after a bad page-state answer, with NO_VALIDATION when
// validation fails.
constexpr termination NO_STATE_CHANGE{1, 1}, NO_VALIDATION{1, 2};

struct snp_machine : guest_machine {
  explicit snp_machine(guest_kind kind) : guest_machine(kind) {
    enter();
    EXPECT_TRUE(boot_ghcb_setup());
    // Cleared only after the GHCB is set up, because sharing that page rescinds its validation,
    // which would count as a page operation of the test.
    platform.page_operations.clear();
    platform.svsm_calls = 0;
    platform.svsm_entries.clear();
    platform.leave_unaccepted(MIB, 256 * MIB);
    // The hook keeps this, so a machine must stay where it was built. A read of memory that is not
    // accepted yet fails the test, which fixes the order: validate first, touch afterwards.
    cpu().on_touch = [this](u64 address) {
      EXPECT_TRUE(platform.is_accepted(address, address + 1));
      touched.push_back(address);
    };
  }

  ending accept(u64 start, u64 end) {
    return ending_of([=] { snp_accept_memory(start, end); });
  }

  // Whether just this range is accepted.
  [[nodiscard]] bool has_accepted(u64 start, u64 end) const {
    // The outer checks cover the span that the constructor left unaccepted, so a page accepted by
    // mistake on either side makes this false. The range itself has to lie within 1 MiB to 256
    // MiB.
    return platform.is_accepted(start, end) && platform.pages.all(MIB, start, fake::page_state::shared) &&
           platform.pages.all(end, 256 * MIB, fake::page_state::shared);
  }

  [[nodiscard]] size_t state_changes() const {
    return std::ranges::count(platform.page_requests, 0x80000010,
                              [](auto& page) { return page[page.EXIT_CODE]; });
  }

  std::vector<u64> touched;
};

struct SnpAcceptance : testing::TestWithParam<guest_kind> {
  snp_machine machine{GetParam()};
  fake::platform& platform = machine.platform;
  const bool under_svsm = GetParam() == guest_kind::snp_under_svsm;
};
INSTANTIATE_TEST_SUITE_P(Both, SnpAcceptance, testing::Values(guest_kind::snp, guest_kind::snp_under_svsm),
                         [](const auto& each) { return each.index == 0 ? "AtVmpl0" : "UnderAnSvsm"; });

TEST_P(SnpAcceptance, UsesLargePagesWhereTheyFitAndReadsBothEndsOfEverySmallOne) {
  ASSERT_EQ(machine.accept(0x1ff000, 0x601000), GOES_ON);
  EXPECT_TRUE(machine.has_accepted(0x1ff000, 0x601000));
  EXPECT_THAT(platform.page_operations,
              ElementsAre(page_operation{0x1ff000, PAGE_SIZE}, page_operation{2 * MIB, 2 * MIB},
                          page_operation{4 * MIB, 2 * MIB}, page_operation{6 * MIB, PAGE_SIZE}));
  std::vector<u64> ends;
  // The large pages are read in 4 KiB steps too: the range is 1026 small pages, so 2052 reads are
  // expected, in ascending order.
  for (u64 page = 0x1ff000; page < 0x601000; page += PAGE_SIZE) ends.insert(ends.end(), {page, page + 0xfff});
  EXPECT_EQ(machine.touched, ends);
}

TEST_P(SnpAcceptance, TakesALargePageThatEndsTheRange) {
  ASSERT_EQ(machine.accept(0x1ff000, 0x600000), GOES_ON);
  EXPECT_TRUE(machine.has_accepted(0x1ff000, 0x600000));
  EXPECT_THAT(platform.page_operations,
              ElementsAre(page_operation{0x1ff000, PAGE_SIZE}, page_operation{2 * MIB, 2 * MIB},
                          page_operation{4 * MIB, 2 * MIB}));
  // This is the index of the last entry, not a count: three entries are numbered 0 to 2.
  EXPECT_EQ(load<u16>(&platform.page_requests.back().bytes[ghcb_view::BUFFER + 2]), 2);
}

TEST_P(SnpAcceptance, Sends64EntriesAtATime) {
  cpu().cpuid[{0x8000001f, 0}].ebx |= bit(31);
  ASSERT_EQ(machine.accept(2 * MIB, 131 * MIB), GOES_ON);
  EXPECT_TRUE(machine.has_accepted(2 * MIB, 131 * MIB));
  // 2 MiB to 130 MiB is 64 large pages and the last MiB 256 small ones: 320 entries, or five lots
  // of 64.
  EXPECT_EQ(machine.state_changes(), 5U);
  EXPECT_EQ(platform.svsm_calls, under_svsm ? 5U : 0U);
  EXPECT_THAT(machine.touched, testing::IsEmpty()) << "this processor's caches need no help";
}

TEST_P(SnpAcceptance, CopesWithAPlatformThatWorksInPieces) {
  platform.page_state_entries_per_exit = 2;
  platform.page_state_stalls = 1;
  platform.backed_by_small_pages = {{2 * MIB, 4 * MIB}, {10 * MIB, PAGE_SIZE}};
  platform.svsm_excuses = {0x80000000, 0x80000007};
  platform.svsm_entries_per_call = 300;
  ASSERT_EQ(machine.accept(2 * MIB, 12 * MIB), GOES_ON);
  EXPECT_TRUE(machine.has_accepted(2 * MIB, 12 * MIB));
  // Five large pages at two entries an exit take three exits, and the stalled one makes four.
  EXPECT_EQ(machine.state_changes(), 4U);
  // Small pages back three of the five large ones, at 2, 4 and 10 MiB. Those are tried whole first
  // and then as 512 small pages.
  EXPECT_EQ(platform.page_operations.size(), 5U + 3 * 512);
  EXPECT_EQ(platform.svsm_calls, under_svsm ? 2U + 3 + 3 * 3 : 0U);
  // The call with five large entries stops at three mismatches, and a resumed call still states 5.
  // Each mismatched page then goes as 510 entries and 2; at 300 handled per call, the 510 take two
  // calls. The two excused calls record no entries, hence 14 calls but 12 numbers.
  const std::vector<unsigned> requests = {5, 5, 5, 510, 510, 2, 510, 510, 2, 510, 510, 2};
  EXPECT_EQ(platform.svsm_entries, under_svsm ? requests : std::vector<unsigned>{});
}

TEST_P(SnpAcceptance, APageThatIsValidatedAlreadyEndsTheGuest) {
  // The small size meets the validated page directly. The large one first fails as a whole, since
  // small pages back it, and meets that page when it is retried in small pages.
  for (const u64 size : {PAGE_SIZE, 2 * MIB}) {
    platform.backed_by_small_pages = {{2 * MIB, 2 * MIB}};
    platform.pages.set(2 * MIB, 2 * MIB + PAGE_SIZE, fake::page_state::usable);
    EXPECT_EQ(machine.accept(2 * MIB, 2 * MIB + size), NO_VALIDATION);
  }
}

// The small page is not validated again as small pages: that would meet the same mismatch.
TEST(PageStateChange, ASmallPageThatTheRmpHoldsAsPartOfALargeOneEndsTheGuest) {
  const std::function<void()> changes[] = {
      [] { snp_accept_memory(2 * MIB - PAGE_SIZE, 2 * MIB + PAGE_SIZE); },
      [] { snp_make_page_private(2 * MIB); }};
  for (const guest_kind kind : {guest_kind::snp, guest_kind::snp_under_svsm})
    for (const auto& change : changes) {
      snp_machine machine(kind);
      machine.platform.backed_by_large_pages = {{2 * MIB, 2 * MIB}};
      EXPECT_EQ(machine.ending_of(change), NO_VALIDATION);
      EXPECT_EQ(machine.platform.page_operations.back(), (page_operation{2 * MIB, PAGE_SIZE}));
      EXPECT_EQ(std::ranges::count(machine.platform.page_operations, 2 * MIB, &page_operation::address), 1);
    }
}

TEST(PageStateChange, ABadAnswerEndsTheGuest) {
  // Six small pages are entries 0 to 5, two to an exit. A current entry of 1 lies behind the two
  // already done, and a last entry of 6 is one past the end. INFO_2 + 4 is in the upper half of
  // that field, which has to be checked as well.
  const struct {
    u16 offset;
    u8 value;
  } second_answers[] = {{ghcb_view::INFO_1, 2},
                        {ghcb_view::INFO_2 + 4, 1},
                        {ghcb_view::BUFFER, 1},       // back to an earlier entry
                        {ghcb_view::BUFFER + 2, 6},   // more entries than were sent
                        {ghcb_view::BUFFER + 7, 1}};  // reserved
  for (const auto& row : second_answers) {
    snp_machine machine(guest_kind::snp);
    machine.platform.page_state_entries_per_exit = 2;
    machine.platform.tamper_with_page = [&](u64, ghcb_view& answer) {
      if (machine.state_changes() == 2) answer.bytes[row.offset] = row.value;
    };
    EXPECT_EQ(machine.accept(MIB, MIB + 6 * PAGE_SIZE), NO_STATE_CHANGE) << row.offset;
  }
}

TEST(PageStateChange, WhatIsValidatedIsWhatWasAskedForNotWhatCameBack) {
  snp_machine machine(guest_kind::snp);
  machine.platform.tamper_with_page = [](u64, ghcb_view& answer) {
    // An entry holds the page's address in bits 12 to 51, so bit 6 of its third byte is address
    // bit 22: the answer names 5 MiB in place of 1 MiB.
    answer.bytes[answer.BUFFER + 8 + 2] ^= 0x40;
  };
  ASSERT_EQ(machine.accept(MIB, MIB + PAGE_SIZE), GOES_ON);
  EXPECT_THAT(machine.platform.page_operations, ElementsAre(page_operation{MIB, PAGE_SIZE}));
}

TEST(Svsm, AFailedCallEndsTheGuest) {
  const auto stop_at = [](u16 index) {
    return [=](snp_machine& machine) {
      machine.platform.tamper_with_svsm = [&, index](u64& result) {
        result = 0x80001006;
        // The request starts 8 bytes into the calling area, and its second u16 is the index at
        // which the call stopped.
        machine.patch(machine.platform.CALLING_AREA + 8 + 2, index);
      };
    };
  };
  const std::function<void(snp_machine&)> faults[] = {
      [](snp_machine& machine) { machine.platform.runs_svsm = false; },
      [](snp_machine& machine) { machine.platform.svsm_excuses = {0x80000005}; },
      [](snp_machine& machine) {
        machine.platform.tamper_with_page = [](u64 event, ghcb_view& answer) {
          if (event == 0x80000018) answer.set(answer.INFO_1, 2);
        };
      },
      stop_at(0),    // the same entry again and again
      stop_at(1),    // a small page
      stop_at(600),  // beyond the calling area
  };
  for (const auto& fault : faults) {
    snp_machine machine(guest_kind::snp_under_svsm);
    fault(machine);
    // The range gives two entries, the large page as 0 and the small one as 1; the arguments of
    // stop_at refer to these.
    EXPECT_EQ(machine.accept(2 * MIB, 4 * MIB + PAGE_SIZE), NO_VALIDATION) << &fault - faults;
  }
}

TEST(Svsm, ACallWithoutAGhcbGivesTheMsrBack) {
  guest_machine machine(guest_kind::snp_under_svsm);
  machine.enter();
  ASSERT_EQ(boot_ghcb, nullptr);
  machine.platform.svsm_excuses = {0};
  // With no GHCB page yet, the call goes through this MSR and overwrites it, so the firmware's
  // address has to be put back.
  cpu().msrs[fake::GHCB_MSR] = fake::confidential_guest::FIRMWARE_GHCB;
  svsm_call call{.caa = svsm_caa_ptr, .rax = 1, .rcx = svsm_caa_phys + 8};
  EXPECT_EQ(svsm_perform_call_protocol(call), 0);
  EXPECT_EQ(cpu().msrs[fake::GHCB_MSR], fake::confidential_guest::FIRMWARE_GHCB);
}

// A caller of the single-page change may have interrupts on, and one between the flag and the exit could use
// the GHCB MSR.
TEST(Svsm, IsCalledWithInterruptsOffAndTheyComeBackOn) {
  snp_machine machine(guest_kind::snp_under_svsm);
  cpu().flags |= bit(9);
  EXPECT_EQ(machine.ending_of([] { snp_make_page_private(MIB), snp_make_page_shared(MIB); }), GOES_ON);
  EXPECT_NE(cpu().flags & bit(9), 0U);
  EXPECT_EQ(machine.platform.svsm_calls, 2U);
}

TEST(Svsm, AnExceptionInPlaceOfTheCallHalts) {
  snp_machine machine(guest_kind::snp_under_svsm);
  machine.platform.tamper_with_page = [](u64 event, ghcb_view& answer) {
    if (event != 0x80000018) return;
    answer.set(answer.INFO_1, 1);
    // Bit 31 marks the request as valid, the 3 in bits 8 to 10 makes it an exception, and the low
    // byte is vector 6.
    answer.set(answer.INFO_2, 0x80000306);
  };
  EXPECT_EQ(machine.halt_output([] { snp_accept_memory(MIB, 2 * MIB); }),
            fake::halt_text("SNP: Hypervisor requested exception"));
}

}  // namespace
}  // namespace boot
