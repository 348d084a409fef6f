// The shipped file, booted as each kind of confidential guest on the model of its platform.
#include <gmock/gmock.h>

#include <functional>

#include "tests/machine/confidential/modelled_guest.h"

namespace boot::test {
namespace {

using fake::guest_kind;
using fake::termination;

constexpr const char* TALKATIVE = "nokaslr earlyprintk=ttyS0";
constexpr const char* GHCB_PAGE = "_ZN4boot14boot_ghcb_pageE";

// The output region, but for its last 2 MiB, where the image runs.
constexpr memory_range UNACCEPTED{16 * MIB, 4 * MIB};

report expect_kernel_runs(modelled_guest& vm) {
  report seen = vm.run_kernel();
  EXPECT_TRUE(seen.right) << seen.text;
  EXPECT_EQ(seen.number("IDT limit"), 0U);
  return seen;
}

bool is_mapped_encrypted(modelled_guest& vm, u64 address) {
  const u64 wanted = vm.platform.encryption_bit | 1;
  return (vm.platform.leaf_entry(address).value_or(0) & wanted) == wanted;
}

// The model's serial port gets what went through the hypervisor; QEMU's gets the rest.
void expect_message_through_hypervisor(modelled_guest& vm) {
  EXPECT_EQ(fake::loader::console(), fake::warning_text("KASLR disabled: 'nokaslr' on cmdline."));
  EXPECT_EQ(vm.machine.serial(), "");
}

void expect_three_handlers_and_no_ghcb_left(modelled_guest& vm, const std::string& road) {
  std::set<u64> entries{vm.loaded("boot_vc_entry_first"), vm.relocated("boot_vc_entry_second")};
  if (road == "entry32") entries.insert(vm.loaded("vc_cpuid_handler32"));
  EXPECT_EQ(vm.vc_entries, entries);

  const u64 page = vm.relocated(GHCB_PAGE);
  EXPECT_EQ(vm.platform.leaf_entry(page), page | vm.platform.encryption_bit | 0x162);
  EXPECT_TRUE(vm.platform.is_accepted(page, page + PAGE_SIZE));
}

struct ConfidentialBoot : testing::TestWithParam<const char*> {
  const std::string road = GetParam();
};
INSTANTIATE_TEST_SUITE_P(Both, ConfidentialBoot, testing::Values("entry32", "entry64"),
                         [](const auto& each) { return each.param; });

TEST_P(ConfidentialBoot, SevMapsTheKernelEncrypted) {
  modelled_guest vm(guest_kind::sev, road, TALKATIVE);
  ASSERT_TRUE(vm.run());
  EXPECT_TRUE(is_mapped_encrypted(vm, vm.registers.rax));
  EXPECT_TRUE(is_mapped_encrypted(vm, vm.registers.rsi));
  EXPECT_THAT(vm.machine.text_screen(), testing::HasSubstr("KASLR disabled"));
  expect_kernel_runs(vm);
}

TEST_P(ConfidentialBoot, SevEsTalksThroughTheGhcbAndKeepsOffTheScreen) {
  modelled_guest vm(guest_kind::sev_es, road, TALKATIVE);
  ASSERT_TRUE(vm.run());
  expect_message_through_hypervisor(vm);
  expect_three_handlers_and_no_ghcb_left(vm, road);
  EXPECT_THAT(vm.machine.text_screen(), testing::Not(testing::HasSubstr("KASLR")));
  expect_kernel_runs(vm);
}

TEST_P(ConfidentialBoot, SnpAcceptsTheOutputRegionAtVmpl0AndUnderAnSvsm) {
  for (const guest_kind kind : {guest_kind::snp, guest_kind::snp_under_svsm}) {
    modelled_guest vm(kind, road, TALKATIVE);
    const u64 bitmap = vm.leave_unaccepted(UNACCEPTED);
    vm.platform.backed_by_small_pages = {{18 * MIB, PAGE_SIZE}};
    ASSERT_TRUE(vm.run());
    EXPECT_EQ(vm.get<u8>(bitmap), 0);
    EXPECT_EQ(vm.platform.svsm_calls != 0, kind == guest_kind::snp_under_svsm);
    EXPECT_TRUE(is_mapped_encrypted(vm, vm.BLOB_ADDRESS));
    expect_message_through_hypervisor(vm);
    expect_three_handlers_and_no_ghcb_left(vm, road);
    EXPECT_EQ(u64{vm.machine.params(expect_kernel_runs(vm)).cc_blob_address}, vm.BLOB_ADDRESS);
  }
}

TEST_P(ConfidentialBoot, TdxTalksThroughHypercallsAndAcceptsTheOutputRegion) {
  modelled_guest vm(guest_kind::tdx, road, TALKATIVE);
  const u64 bitmap = vm.leave_unaccepted(UNACCEPTED);
  ASSERT_TRUE(vm.run());
  EXPECT_EQ(vm.get<u8>(bitmap), 0);
  expect_message_through_hypervisor(vm);
  expect_kernel_runs(vm);
}

TEST_P(ConfidentialBoot, AWrongEncryptionBitHalts) {
  modelled_guest vm(guest_kind::sev, road, TALKATIVE);
  vm.garble_cbit_checks();
  ASSERT_FALSE(vm.run());
  if (road == "entry32")
    EXPECT_EQ(u64{vm.registers.cr0}, 0x80000011U);
  else
    EXPECT_EQ(u64{vm.registers.rsp}, 0xfffffffffffff000);
}

// Every test runs through such a stub too; this one shows that the stub does what it should.
TEST(UnsteadyStub, LeavesStepsUnrunAndStopsForWritesBesideTheWatchedOnes) {
  setenv(modelled_guest::UNSTEADY_STUB, "1", 0);
  modelled_guest vm(guest_kind::snp, "entry64", TALKATIVE);
  vm.leave_unaccepted(UNACCEPTED);
  ASSERT_TRUE(vm.run());
  EXPECT_GT(vm.unsteady()->unrun_steps(), 0U);
  EXPECT_GT(vm.unsteady()->false_watch_stops(), 0U);
  expect_kernel_runs(vm);
}

// The table was copied before the self-relocation. Had it been lost, CPUID would now go to the hypervisor.
TEST(SnpBoot, RandomisesWithTheCpuidTableAndTheHypervisorsTimeStamp) {
  modelled_guest vm(guest_kind::snp, "entry64", "no5lvl");
  ASSERT_TRUE(vm.run());
  std::set<std::pair<u64, u64>> events;
  for (const fake::ghcb_view& request : vm.platform.page_requests) {
    const u64 code = request[request.EXIT_CODE];
    events.emplace(code, code == 0x72 ? request[request.RAX] : 0);
  }
  EXPECT_THAT(events, testing::ElementsAre(std::pair{0x6e, 0}, std::pair{0x72, 1}));
  EXPECT_EQ(expect_kernel_runs(vm)["randomised"], "yes");
}

TEST(SnpBoot, RefusesAnUnsupportedFeature) {
  modelled_guest vm(guest_kind::snp, "entry32", TALKATIVE);
  fake::cpu().msrs[fake::SEV_STATUS_MSR] |= bit(3) | bit(7) | bit(11);
  ASSERT_FALSE(vm.run());
  EXPECT_EQ(vm.platform.terminated, (termination{0, 2, bit(3) | bit(11)}));
}

// Each check asks again until the processor gives a value, and stores that one.
TEST(SevBoot, TheChecksOfTheEncryptionBitWaitForRdrand) {
  modelled_guest vm(guest_kind::sev, "entry32", TALKATIVE);
  vm.rdrand_fails_every_other_time = true;
  vm.watch_cbit_checks();
  ASSERT_TRUE(vm.run());
  const u32 low = low32(vm.RDRAND_VALUE);
  EXPECT_THAT(vm.cbit_check_values, testing::ElementsAre(join64(low, low), vm.RDRAND_VALUE));
}

// Each row takes away one sign of an SEV guest that the status MSR or CPUID gives, so the 32-bit entry
// builds its tables without the bit and checks nothing: values that read back garbled do not stop it.
TEST(SevBoot, The32BitEntryNeedsCpuidAndTheStatusToAgreeOnSev) {
  const std::function<void(fake::processor&)> cases[] = {
      [](fake::processor& cpu) {
        cpu.cpuid[{0x80000000, 0}].eax = 0x8000001e;
      },
      [](fake::processor& cpu) {
        cpu.cpuid[{0x8000001f, 0}].eax &= ~u32{2};
      },
      [](fake::processor& cpu) { cpu.msrs[fake::SEV_STATUS_MSR] = 0; },
  };
  for (const auto& take_away : cases) {
    modelled_guest vm(guest_kind::sev, "entry32", TALKATIVE);
    take_away(fake::cpu());
    vm.garble_cbit_checks();
    ASSERT_TRUE(vm.run());
    EXPECT_FALSE(is_mapped_encrypted(vm, vm.registers.rsi));
  }
}

TEST(SevEsBoot, The32BitHandlerEndsTheGuestOnABadAnswer) {
  const struct {
    u64 request, answer;
  } cases[] = {
      {0x0000000140000004, 0x0000abcd40000006},  // another code, with data that the request must not keep
      {0x0000000140000004, 0x0000000060000005},  // a reserved bit
      {0x8000000000000004, 0x8000001e00000005},  // no leaf for encrypted memory
      {0x8000000000000004, 0x0000000000000005},  // no extended leaves at all
      {0x8000001f00000004, 0xfffffffd00000005},  // no SEV in it
  };
  for (const auto& row : cases) {
    modelled_guest vm(guest_kind::sev_es, "entry32", "");
    vm.platform.tamper_with_msr = [&](u64 request, u64& answer) {
      if (request == row.request) answer = row.answer;
    };
    ASSERT_FALSE(vm.run());
    EXPECT_EQ(vm.platform.msr_requests.back(), 0x100U) << std::hex << row.answer;
    EXPECT_THAT(vm.vc_entries, testing::ElementsAre(vm.loaded("vc_cpuid_handler32")));
  }
}

// A hypervisor may intercept reading an MSR too, but the 32-bit handler serves CPUID alone.
TEST(SevEsBoot, The32BitHandlerEndsTheGuestOnAnythingButCpuid) {
  modelled_guest vm(guest_kind::sev_es, "entry32", "");
  vm.intercepts_msr_reads = true;
  ASSERT_FALSE(vm.run());
  EXPECT_EQ(vm.platform.msr_requests.back(), 0x100U);
  EXPECT_THAT(vm.vc_entries, testing::ElementsAre(vm.loaded("vc_cpuid_handler32")));
}

}  // namespace
}  // namespace boot::test
