// The shipped file, booted as each kind of confidential guest on the model of its platform.
#include <gmock/gmock.h>

#include <bit>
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

// At `place`, the guest first calls `routine` of the image with the arguments that `pass` sets, and then goes
// on as it came: a fixture for stores that the image itself never makes.
void call_first(
    modelled_guest& vm, u64 place, u64 routine,
    const std::function<void(machine_registers&)>& pass = [](machine_registers&) {}) {
  vm.stop_at(place, [&vm, place, routine, pass](const processor_state&) {
    const machine_registers came = vm.registers;
    machine_registers& r = vm.registers;
    r.rsp = align_down(r.rsp, 16) - 8;  // aligned as at a call
    vm.put(r.rsp, place);
    r.rip = routine;
    pass(r);
    vm.stop_at(place, [&vm, came](const processor_state&) { vm.registers = came; });
  });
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

struct platform_choice {
  const char* what;
  guest_kind kind;
  unsigned cbit_position = modelled_guest::CBIT_POSITION;
  std::function<void(modelled_guest&)> choose = [](modelled_guest&) {};
};

void expect_boot_with(const platform_choice& row, const std::string& road) {
  SCOPED_TRACE(row.what);
  modelled_guest vm(row.kind, road, TALKATIVE, row.cbit_position);
  row.choose(vm);
  ASSERT_TRUE(vm.run());
  EXPECT_TRUE(is_mapped_encrypted(vm, vm.registers.rax));
  EXPECT_EQ(vm.platform.svsm_calls != 0, row.kind == guest_kind::snp_under_svsm);
  expect_message_through_hypervisor(vm);
  expect_three_handlers_and_no_ghcb_left(vm, road);
  expect_kernel_runs(vm);
}

// The 32-bit entry puts the bit into its first map by hand.
TEST_P(ConfidentialBoot, TheEncryptionBitMayLieAnywhereThePlatformCanPutIt) {
  expect_boot_with({"the lowest", guest_kind::snp, modelled_guest::LOWEST_CBIT_POSITION}, road);
  expect_boot_with({"the highest", guest_kind::snp, modelled_guest::HIGHEST_CBIT_POSITION}, road);
}

// At the edges of what a platform may choose: the GHCB versions that the hypervisor offers, the level that
// the guest runs at under an SVSM, and the SEV features that may be on.
TEST(ConfidentialGuest, BootsWhateverThePlatformChoosesWithinItsRange) {
  using enum guest_kind;
  const auto versions = [](u16 lowest, u16 highest) {
    return [=](modelled_guest& vm) {
      vm.platform.lowest_version = lowest;
      vm.platform.highest_version = highest;
    };
  };
  const auto vmpl = [](u8 level) {
    return [=](modelled_guest& vm) {
      vm.platform.guest_vmpl = level;
      vm.put(vm.BLOB_ADDRESS + fake::platform::SECRETS_PAGE + 0x15c, level);
    };
  };
  const platform_choice cases[] = {
      {.what = "version 1 alone", .kind = sev_es, .choose = versions(1, 1)},
      {.what = "versions 2 to 65535", .kind = snp, .choose = versions(2, 65535)},
      {.what = "VMPL 1", .kind = snp_under_svsm, .choose = vmpl(1)},
      {.what = "VMPL 3", .kind = snp_under_svsm, .choose = vmpl(3)},
      {.what = "every supported feature",
       .kind = snp,
       .choose = [](modelled_guest&) { fake::cpu().msrs[fake::SEV_STATUS_MSR] = 0x24387; }},
  };
  for (const platform_choice& row : cases) expect_boot_with(row, "entry64");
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

// A harness that took the stub's word for each step would carry an instruction out again at the next stop.
TEST(UnsteadyStub, AStepTakenOnTrustIsCaughtBeingCarriedOutTwice) {
  setenv(modelled_guest::UNSTEADY_STUB, "1", 0);
  modelled_guest vm(guest_kind::sev, "entry32", TALKATIVE);
  vm.take_steps_on_trust();
  EXPECT_THAT([&] { vm.run(); },
              testing::ThrowsMessage<host::failure>(testing::HasSubstr("carried out twice")));
}

// A platform faults on a store, not on a change of bytes: the commonest store of all, a zero over a zero,
// into memory not yet accepted; and a second store of the same value by a check of the encryption bit.
TEST(ModelledGuest, SeesEveryStoreWhateverItWrites) {
  for (const guest_kind kind : {guest_kind::snp, guest_kind::tdx}) {
    modelled_guest vm(kind, "entry64", TALKATIVE);
    vm.leave_unaccepted(UNACCEPTED);
    call_first(vm, vm.relocated("_ZN4boot13accept_memoryEmm"), vm.relocated("_ZN4boot6memsetEPvim"),
               [](machine_registers& r) { r.rdi = UNACCEPTED.start, r.rsi = 0, r.rdx = 8; });
    EXPECT_THAT([&] { vm.run(); },
                testing::ThrowsMessage<fake::refused>(testing::HasSubstr("before all of it is accepted")));
  }

  modelled_guest vm(guest_kind::sev, "entry64", TALKATIVE);
  vm.rdrand_fails_every_other_time = true;
  vm.watch_cbit_checks();
  const u64 check = vm.relocated("_ZN4boot15verify_sev_cbitEm");
  vm.stop_at(check, [&](const processor_state&) {
    const u64 new_cr3 = vm.registers.rdi;
    call_first(vm, vm.get<u64>(vm.registers.rsp), check,
               [new_cr3](machine_registers& r) { r.rdi = new_cr3; });
  });
  ASSERT_TRUE(vm.run());
  EXPECT_THAT(vm.cbit_check_values, testing::ElementsAre(vm.RDRAND_VALUE, vm.RDRAND_VALUE));
  expect_kernel_runs(vm);
}

// A platform faults on a read of memory not yet accepted too: plain loads, and the source of a repeated
// string move, into the region before any of it is accepted; and, once the first unit is, into the unit after
// it but not into the first.
TEST(ModelledGuest, SeesEveryReadOfMemoryNotYetAccepted) {
  constexpr const char* COMPARE = "_ZN4boot6memcmpEPKvS1_m";
  constexpr const char* COPY = "_ZN4boot4arch12copy_forwardEPvPKvm";
  const struct {
    const char* what;
    guest_kind kind;
    const char* routine;
    bool after_first_unit = false;
    u64 read = UNACCEPTED.start;
    bool refused = true;
  } cases[] = {
      {.what = "compared", .kind = guest_kind::snp, .routine = COMPARE},
      {.what = "copied", .kind = guest_kind::tdx, .routine = COPY},
      {.what = "the second unit",
       .kind = guest_kind::tdx,
       .routine = COPY,
       .after_first_unit = true,
       .read = UNACCEPTED.start + LARGE_PAGE_SIZE},
      {.what = "the first unit",
       .kind = guest_kind::tdx,
       .routine = COPY,
       .after_first_unit = true,
       .read = UNACCEPTED.start + LARGE_PAGE_SIZE - 8,
       .refused = false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    modelled_guest vm(row.kind, "entry64", TALKATIVE);
    vm.leave_unaccepted(UNACCEPTED);
    const u64 routine = vm.relocated(row.routine);
    const auto pass = [&row](machine_registers& r) { r.rdi = r.rsp - 0x100, r.rsi = row.read, r.rdx = 8; };
    if (row.after_first_unit) {
      // Where the module call that accepted the first unit returns.
      vm.stop_at(vm.relocated("_ZN4boot17tdx_accept_memoryEmm"), [&](const processor_state&) {
        vm.stop_at(vm.relocated("tdcall"), [&](const processor_state& called) {
          call_first(vm, vm.get<u64>(called.stack()), routine, pass);
        });
      });
    } else {
      call_first(vm, vm.relocated("_ZN4boot13accept_memoryEmm"), routine, pass);
    }
    if (row.refused) {
      EXPECT_THAT([&] { vm.run(); }, testing::ThrowsMessage<fake::refused>(testing::HasSubstr(
                                         "a read of the output region at " + host::hex(row.read))));
    } else {
      ASSERT_TRUE(vm.run());
      expect_kernel_runs(vm);
    }
  }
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

// The 32-bit entry of an SEV guest records that SEV is on and puts the encryption bit into every entry of its
// first map; the check of the bit then hands the caller back its registers, with paging off again.
TEST(SevBoot, The32BitEntryMapsAllEncryptedAndItsCheckKeepsTheCallersState) {
  for (const guest_kind kind : {guest_kind::sev, guest_kind::sev_es}) {
    modelled_guest vm(kind, "entry32", TALKATIVE);
    bool checked = false;
    vm.stop_at(vm.loaded("verify_sev_cbit32"), [&](const processor_state& called) {
      EXPECT_EQ(vm.get<u64>(vm.loaded("sev_status")), 1U);
      const u64 top = called["CR3"], encrypted = vm.platform.encryption_bit;
      std::vector<u64> expected(6 * 512);  // the top-level table, one of the next level, four directories
      expected[0] = (top + PAGE_SIZE) | 0x7 | encrypted;
      for (u64 i = 0; i < 4; i++) expected[512 + i] = (top + (2 + i) * PAGE_SIZE) | 0x7 | encrypted;
      for (u64 i = 0; i < 4 * 512; i++) expected[1024 + i] = i * LARGE_PAGE_SIZE | 0x183 | encrypted;
      std::vector<u64> entries(expected.size());
      std::ranges::transform(vm.get<std::array<u64, 6 * 512>>(top), entries.begin(),
                             [](u64 entry) { return entry & ~u64{0x60}; });  // accessed and dirty
      EXPECT_EQ(entries, expected);
      vm.stop_at(vm.get<u32>(called.stack()), [&, called](const processor_state& back) {
        checked = true;
        for (const char* kept : {"RBX", "RSI", "RDI", "RBP", "CR0"})
          EXPECT_EQ(back[kept], called[kept]) << kept;
        EXPECT_EQ(back["RSP"], called["RSP"] + 4);
      });
    });
    ASSERT_TRUE(vm.run());
    EXPECT_TRUE(checked);
    expect_kernel_runs(vm);
  }
}

// The processor check of the 32-bit entry, on the model's CPUID and MSRs: the execute-disable switch that
// firmware may set is cleared on Intel processors from family 6, model 13 on; SSE that firmware switched off
// is switched on again once, on AMD processors only; and what cannot run the image halts in the entry.
TEST(ProcessorCheck, RepairsWhatFirmwareSwitchedOffAndRefusesWhatCannotRun) {
  constexpr u32 MISC_ENABLE = 0x1a0, HWCR = 0xc0010015;
  constexpr u64 XD_OFF = bit(34), SSE_OFF = bit(15);
  constexpr u32 SSE2 = bit(26), LONG_MODE = bit(29);
  const std::array<u32, 3> intel{fourcc("Genu"), fourcc("ineI"), fourcc("ntel")},
      amd{fourcc("Auth"), fourcc("enti"), fourcc("cAMD")},
      other{fourcc("Hygo"), fourcc("nGen"), fourcc("uine")};
  const struct {
    const char* what;
    std::array<u32, 3> vendor;  // EBX, EDX, ECX
    u32 family_and_model;       // CPUID 1 EAX
    bool sse2 = true;
    bool repair_helps = false;  // clearing the HWCR bit brings SSE2 back
    u32 basic_leaves = 7, extended_leaves = 0x8000001f;
    bool long_mode = true;
    bool xd_off = true;  // as firmware left it
    bool runs = true;
    u64 misc_enable_after = 0;
    unsigned misc_enable_writes = 1, hwcr_writes = 0;
  } cases[] = {
      {.what = "family 6, model 13", .vendor = intel, .family_and_model = 0x6d0},
      {.what = "family 6, model 13, with execute-disable on",
       .vendor = intel,
       .family_and_model = 0x6d0,
       .xd_off = false,
       .misc_enable_writes = 0},
      {.what = "family 6, model 12", .vendor = intel, .family_and_model = 0x6c0, .misc_enable_after = XD_OFF},
      {.what = "family 15", .vendor = intel, .family_and_model = 0xf00},
      {.what = "family 5, extended family 1", .vendor = intel, .family_and_model = 0x100500},
      {.what = "family 6, model 1, extended model 1", .vendor = intel, .family_and_model = 0x10610},
      {.what = "family 5", .vendor = intel, .family_and_model = 0x500, .misc_enable_after = XD_OFF},
      {.what = "not Intel", .vendor = other, .family_and_model = 0x6d0, .misc_enable_after = XD_OFF},
      {.what = "AMD, SSE2 switched off",
       .vendor = amd,
       .family_and_model = 0xf00,
       .sse2 = false,
       .repair_helps = true,
       .misc_enable_after = XD_OFF,
       .hwcr_writes = 1},
      {.what = "AMD, SSE2 missing",
       .vendor = amd,
       .family_and_model = 0xf00,
       .sse2 = false,
       .runs = false,
       .misc_enable_after = XD_OFF,
       .hwcr_writes = 1},
      {.what = "Intel, SSE2 missing",
       .vendor = intel,
       .family_and_model = 0x6c0,
       .sse2 = false,
       .runs = false,
       .misc_enable_after = XD_OFF},
      {.what = "no leaf 1",
       .vendor = intel,
       .family_and_model = 0x6c0,
       .basic_leaves = 0,
       .runs = false,
       .misc_enable_after = XD_OFF},
      {.what = "one extended leaf",
       .vendor = intel,
       .family_and_model = 0x6c0,
       .extended_leaves = 0x80000001,
       .misc_enable_after = XD_OFF},
      {.what = "no extended leaf",
       .vendor = intel,
       .family_and_model = 0x6c0,
       .extended_leaves = 0x80000000,
       .runs = false,
       .misc_enable_after = XD_OFF},
      {.what = "no long mode",
       .vendor = intel,
       .family_and_model = 0x6c0,
       .long_mode = false,
       .runs = false,
       .misc_enable_after = XD_OFF},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    modelled_guest vm(guest_kind::sev, "entry32", "");
    fake::processor& cpu = fake::cpu();
    cpu.cpuid[{0, 0}] = {row.basic_leaves, row.vendor[0], row.vendor[2], row.vendor[1]};
    cpu.cpuid[{1, 0}].eax = row.family_and_model;
    if (!row.sse2) cpu.cpuid[{1, 0}].edx &= ~SSE2;
    cpu.cpuid[{0x80000000, 0}].eax = row.extended_leaves;
    if (!row.long_mode) cpu.cpuid[{0x80000001, 0}].edx &= ~LONG_MODE;
    cpu.msrs[MISC_ENABLE] = (row.xd_off ? XD_OFF : 0) | 1;
    cpu.msrs[HWCR] = SSE_OFF | 1;
    vm.modelled_msrs = {MISC_ENABLE, HWCR};
    std::map<u32, unsigned> writes;
    cpu.after_msr_write = [&](u32 msr, u64 value) {
      writes[msr]++;
      if (msr == HWCR && row.repair_helps && (value & SSE_OFF) == 0) fake::cpu().cpuid[{1, 0}].edx |= SSE2;
    };
    EXPECT_EQ(vm.run(), row.runs);
    if (!row.runs) {
      EXPECT_LT(vm.registers.rip - vm.loaded("startup32_entry"), 0x200U) << "halts in the entry";
    }
    EXPECT_EQ(cpu.msrs[MISC_ENABLE], row.misc_enable_after | 1);
    EXPECT_EQ(writes[MISC_ENABLE], row.misc_enable_after == XD_OFF ? 0 : row.misc_enable_writes);
    EXPECT_EQ(writes[HWCR], row.hwcr_writes);
    EXPECT_EQ(cpu.msrs[HWCR], (writes[HWCR] != 0 ? 0 : SSE_OFF) | 1);
    cpu.after_msr_write = nullptr;
  }
}

// Each TDCALL gives its caller back what the calling convention keeps, leaves none of the module's values in
// the registers that later code might use speculatively, and stores all 13 of them in the record.
TEST(TdxBoot, EachTdcallHandsBackWhatItMust) {
  modelled_guest vm(guest_kind::tdx, "entry64", TALKATIVE);
  tdx_module_args answer{};
  vm.platform.tamper_with_tdcall = [&](u64&, tdx_module_args& given) {
    if (vm.platform.hypercalls.back().r13 == 1)
      given.r10 = 1;  // a VMM may refuse an OUT; the image does not look
    answer = given;
  };
  unsigned calls = 0;
  std::function<void()> watch_next = [&] {
    vm.stop_at(vm.relocated("tdcall"), [&](const processor_state& called) {
      const u64 record = called["RSI"];
      vm.stop_at(vm.get<u64>(called.stack()), [&, called, record](const processor_state& back) {
        for (const char* kept : {"RBX", "RBP", "R12", "R13", "R14", "R15"})
          EXPECT_EQ(back[kept], called[kept]) << kept;
        EXPECT_EQ(back["RSP"], called["RSP"] + 8);
        for (const char* cleared : {"RCX", "RDX", "R8", "R9", "R10", "R11", "RDI"})
          EXPECT_EQ(back[cleared], 0U) << cleared;
        using registers = std::array<u64, 13>;
        EXPECT_EQ(std::bit_cast<registers>(vm.get<tdx_module_args>(record)),
                  std::bit_cast<registers>(answer));
        calls++;
        watch_next();
      });
    });
  };
  watch_next();
  ASSERT_TRUE(vm.run());
  EXPECT_EQ(calls, vm.platform.hypercalls.size());
  std::set<u64> directions;
  for (const tdx_module_args& call : vm.platform.hypercalls) directions.insert(call.r13);
  EXPECT_THAT(directions, testing::ElementsAre(0, 1)) << "port input and output";
  expect_kernel_runs(vm);
}

}  // namespace
}  // namespace boot::test
