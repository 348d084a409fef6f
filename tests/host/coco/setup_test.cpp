// The set-up of an SEV guest, the check of its encryption bit, and the life of the boot GHCB.
#include "coco/sev/setup.h"

#include "coco/sev/boot_ghcb.h"
#include "coco/sev/page_state.h"
#include "coco/sev/status.h"
#include "coco/sev/svsm.h"
#include "coco/sev/vc.h"
#include "tests/host/coco/guest_machine.h"
#include "unpacker/identity_map.h"
#include "unpacker/idt.h"

namespace boot {
namespace {

using enum guest_kind;
using testing::ElementsAre;

// Brings fake guests of several kinds through enter() and checks the globals that it leaves, the
// MSR requests made on the way and, where the guest ends, the reason. Bad input comes from
// patching the firmware's pages, forging an MSR answer or changing CPUID, in each case after the
// machine is built and before the step under test. The BootGhcb tests go on to boot_ghcb_setup,
// which follows enter(), and to the teardown that makes the page private again.
constexpr u64 CPUID_PAGE = fake::platform::CPUID_PAGE;
constexpr u64 SECRETS_PAGE = fake::platform::SECRETS_PAGE;

TEST(SevSetup, RecordsWhatKindOfGuestThisIs) {
  const struct {
    guest_kind kind;
    u64 status, mask;
    u16 version;
    u8 vmpl;
    std::vector<u64> requests;
  } cases[] = {{tdx, 0, 0, 0, 0, {}},
               {sev, 1, bit(51), 0, 0, {}},
               {sev_es, 3, bit(51), 2, 0, {0x002}},
               {snp, 7, bit(51), 2, 0, {0x002, 0x080}},
               {snp_under_svsm, 7, bit(51), 2, 2, {0x002, 0x080}}};
  for (const auto& row : cases) {
    SCOPED_TRACE(static_cast<int>(row.kind));
    guest_machine machine(row.kind);
    // Garbage, to show that the field is overwritten for every kind: with the blob's address on
    // SEV-SNP and with 0 elsewhere.
    machine.bp.cc_blob_address = 0xa5a5a5a5;
    EXPECT_EQ(sev_read_status(), row.status);
    machine.enter();
    EXPECT_EQ(std::tie(sev_status, sme_me_mask, ghcb_protocol_version, svsm_vmpl),
              std::tie(row.status, row.mask, row.version, row.vmpl));
    EXPECT_EQ(machine.platform.msr_requests, row.requests);
    EXPECT_EQ(u32{machine.bp.cc_blob_address}, machine.platform.is_snp() ? machine.guest.blob_address() : 0);

    const auto* gates = pointer_to<gate_struct>(cpu().idt.address);
    // Vector 29 is #VC. 0x8f00 is a present trap gate for ring 0 with no separate stack; the other
    // guests leave the entry empty.
    EXPECT_EQ(gates[29].bits, machine.platform.hides_registers() ? 0x8f00 : 0);
  }
}

TEST(SevSetup, FindsTheSvsmWhateverLevelTheGuestRunsAt) {
  for (const u8 vmpl : {1, 3}) {
    guest_machine machine(snp_under_svsm);
    // The level is stated twice, by the platform and by a byte in the secrets page, and the two
    // have to agree.
    machine.platform.guest_vmpl = vmpl;
    machine.patch(SECRETS_PAGE + 0x15c, vmpl);
    EXPECT_EQ(machine.ending_of([&] { machine.enter(); }), GOES_ON) << int{vmpl};
    EXPECT_EQ(svsm_vmpl, vmpl);
  }
}

TEST(SevSetup, TakesTheBlobFromTheFirmwareOrElseTheFirstNode) {
  for (const bool in_firmware_table : {false, true}) {
    guest_machine machine(snp);
    const u32 blob = machine.guest.blob_address();
    // The other table carries the same address under a different GUID, so the GUID alone decides
    // whether the blob is taken.
    machine.offer_tables({{in_firmware_table ? fake::CC_BLOB_GUID : fake::UNACCEPTED_MEMORY_GUID, blob}});
    // This node comes first and names no blob. The search stops at it, so the good node that
    // follows is not used and the field ends as 0, while the guest still gets its encryption mask
    // as a plain SEV guest would.
    machine.add_setup_data(SETUP_DATA_CC_BLOB, host::record_bytes(u32{0}));
    machine.enter();  // adds a second node, with the blob
    EXPECT_EQ(u32{machine.bp.cc_blob_address}, in_firmware_table ? blob : 0);
    EXPECT_EQ(sme_me_mask, bit(51));
  }
}

// Real firmware keeps the CPUID page far from the blob, which it allocates at run time.
TEST(SevSetup, MapsTheCpuidPageWhereverTheFirmwareKeepsIt) {
  guest_machine machine(snp);
  // Rounding up loses less than 2 MiB and stepping past the blob's large page costs another 2 MiB,
  // so 6 MiB leaves a whole large page in either case. In the blob's own large page, the mapping
  // of the blob would cover the CPUID page as well.
  const fake::low_pages elsewhere{6 * MIB};
  u64 page = align_up(u64{elsewhere.address()}, LARGE_PAGE_SIZE);
  if (page / LARGE_PAGE_SIZE == machine.guest.blob_address() / LARGE_PAGE_SIZE) page += LARGE_PAGE_SIZE;
  machine.guest.move_cpuid_page(page);
  machine.enter();
  EXPECT_EQ(machine.platform.leaf_entry(page).value_or(0) & (bit(51) | 1), bit(51) | 1);
}

TEST(SevSetup, WithoutABlockThereIsNoSvsm) {
  EXPECT_EQ(guest_machine(snp).ending_of([] { sev_guest_setup(nullptr); }), GOES_ON);
  // Without the block nothing leads to the secrets page, so a guest that is not at VMPL0 cannot
  // find its SVSM and has to end.
  EXPECT_EQ(guest_machine(snp_under_svsm).ending_of([] { sev_guest_setup(nullptr); }), (termination{1, 3}));
}

TEST(SevSetup, RefusesMalformedFirmwarePages) {
  const struct {
    guest_kind kind;
    u64 offset;
    u32 value;
    ending expected;
  } cases[] = {
      {snp, 0x00, fourcc("AMDF"), {{0, 2}}},
      {snp, 0x18, 0, {{1, 4}}},
      {snp, 0x20, 4095, {{1, 4}}},
      {snp, CPUID_PAGE, 0, {{1, 4}}},
      {snp, CPUID_PAGE, 65, {{1, 4}}},
      {snp, CPUID_PAGE, 64, GOES_ON},
      {snp, 0x08, 0, GOES_ON},  // the secrets page matters only under an SVSM
      {snp_under_svsm, 0x08, 0, {{1, 6}}},
      {snp_under_svsm, 0x10, 8192, {{1, 6}}},
      {snp_under_svsm, SECRETS_PAGE + 0x148, 0, {{1, 7}}},
      {snp_under_svsm, SECRETS_PAGE + 0x15c, 0xffffff00, {{1, 8}}},
      {snp_under_svsm, SECRETS_PAGE + 0x150, 0x7800, {{1, 9}}},
  };
  for (const auto& row : cases) {
    guest_machine machine(row.kind);
    // Writes four bytes at an offset from the blob. 0x08 and 0x10 are the address and size of the
    // secrets page, 0x18 and 0x20 those of the CPUID page, which begins with its entry count: 1 to
    // 64 are accepted.
    machine.patch(row.offset, row.value);
    EXPECT_EQ(machine.ending_of([&] { machine.enter(); }), row.expected) << std::hex << row.offset;
  }
}

TEST(SevSetup, HoldsTheHypervisorToTheProtocol) {
  const struct {
    guest_kind kind;
    // A version answer holds the highest version in bits 48 to 63, the lowest in bits 32 to 47 and
    // the code 0x001 in the low 12. The guest takes the highest one up to 2: a range of 1 to 3
    // gives 2, 3 to 5 gives none. A feature answer has the code 0x081 with the features from bit
    // 12 on: 0x3e081 lacks feature 0, and 0x1f081 lacks feature 5.
    u64 request, answer;
    ending expected;
    // Checked for guests that end as well: SEV-SNP refuses version 1 only after it was recorded,
    // but a failed negotiation leaves 0.
    u16 version;
  } cases[] = {
      {sev_es, 0x002, 0x0003000100000001, GOES_ON, 2},
      {sev_es, 0x002, 0x0001000100000001, GOES_ON, 1},
      {sev_es, 0x002, 0x0002000200000001, GOES_ON, 2},
      {sev_es, 0x002, 0x0005000300000001, {{0, 1}}, 0},
      {sev_es, 0x002, 0x0000000000000001, {{0, 1}}, 0},
      {sev_es, 0x002, 0x0002000100000801, {{0, 1}}, 0},
      {snp, 0x002, 0x0001000100000001, {{0, 2}}, 1},
      {snp, 0x080, 0x01082, {{0, 2}}, 2},
      {snp, 0x080, 0x3e081, {{0, 2}}, 2},
      {snp_under_svsm, 0x080, 0x1f081, {{1, 3}}, 2},
  };
  for (const auto& row : cases) {
    guest_machine machine(row.kind);
    machine.answer_msr(row.request, row.answer);
    EXPECT_EQ(machine.ending_of([&] { machine.enter(); }), row.expected) << std::hex << row.answer;
    EXPECT_EQ(ghcb_protocol_version, row.version) << std::hex << row.answer;
  }
}

TEST(SevSetup, ABlobMustAgreeWithTheProcessor) {
  const struct {
    u64 status;
    unsigned sev_leaves;  // how many CPUIDs find SEV
    std::string output;
  } cases[] = {
      {7, 2, fake::halt_text("SEV-SNP support indicated by CC blob, but not CPUID.")},
      {3, 99, fake::halt_text("SEV-SNP supported indicated by CC blob, but not SEV status MSR.")},
      {0, 99, "no halt"},
  };
  for (const auto& row : cases) {
    guest_machine machine(snp);
    cpu().msrs[fake::SEV_STATUS_MSR] = row.status;
    cpu().on_cpuid = [&] {
      // From here on the leaf denies SEV. A limit of 99 is meant to be out of reach, so that CPUID
      // keeps its answer.
      if (cpu().cpuid_count > row.sev_leaves) cpu().cpuid[{0x8000001f, 0}].eax = 0;
    };
    EXPECT_EQ(machine.halt_output([&] { machine.enter(); }), row.output);
    EXPECT_EQ(sme_me_mask, 0U);
  }
}

TEST(SnpFeatures, EachUnsupportedOneEndsTheGuestAndIsNamed) {
  // Bit 2 of the status enables SEV-SNP. Without it the other bits are not judged, even with all
  // of them set.
  EXPECT_EQ(snp_unsupported_features(~u64{4}), 0U);
  for (unsigned feature = 3; feature < 64; feature++) {
    guest_machine machine(snp);
    cpu().msrs[fake::SEV_STATUS_MSR] |= bit(feature);
    const bool supported = (feature >= 7 && feature <= 9) || feature == 14 || feature == 17;
    // The third value of the reason is the offending bit itself, so that the host can tell which
    // feature was refused.
    EXPECT_EQ(machine.ending_of([&] { machine.enter(); }),
              (supported ? GOES_ON : termination{0, 2, bit(feature)}))
        << feature;
  }
}

TEST(SnpFeatures, TheTerminationEventCarriesNothingOfTheLastExchange) {
  guest_machine machine(snp);
  machine.enter();
  ASSERT_TRUE(boot_ghcb_setup());
  boot_ghcb->save.set(boot_ghcb->save.sw_scratch, 8);  // as an earlier exchange leaves it
  // Changes the recorded status and not the MSR, because the check works from the global.
  sev_status |= bit(3);
  EXPECT_EQ(machine.ending_of(snp_check_features), (termination{0, 2, bit(3)}));
  const u8* bitmap = &machine.platform.page_requests.back().bytes[ghcb_view::VALID_BITMAP];
  // The bitmap has one bit for each eight bytes of the save area. Bits 0x72 to 0x74 are the exit
  // code and its two information fields; the scratch field set above would show as bit 0x75.
  EXPECT_THAT((std::array{load<u64>(bitmap), load<u64>(bitmap + 8)}), ElementsAre(0, u64{7} << (0x72 - 64)));
}

// Wherever the processor has the bit: at the lowest position that the host can model, an odd one and the
// highest address bit. A neighbour reported in its place is found out. The other fields of the word, from the
// address bits lost to encryption on, are no part of the position.
TEST(EncryptionBit, IsProvedBeforeTheNewTablesAreUsed) {
  for (const unsigned position : {47, 49, 51}) {
    for (const unsigned reported : {position - 1, position, position + 1}) {
      for (const u32 others : {0U, ~u32{0x3f}}) {
        SCOPED_TRACE(std::to_string(position) + " reported as " + std::to_string(reported) + " with " +
                     host::hex(others));
        guest_machine machine(sev, position);
        cpu().cpuid[{0x8000001f, 0}].ebx = others | reported;
        cpu().cr4 = bit(7);
        EXPECT_EQ(fake::halts([&] { machine.enter(); }), reported != position);
        // The new tables are loaded only after the proof: for a bit at 49, a report of 48 or 50
        // halts with CR3 still 0.
        EXPECT_EQ(cpu().cr3 != 0, reported == position);
        EXPECT_EQ(cpu().cr4, bit(7));
      }
    }
  }
}

// The 32-bit entry recorded SEV, and then CPUID denied it: with no mask, the new tables have nothing to
// prove.
TEST(EncryptionBit, IsNotProvedWithoutAMask) {
  guest_machine machine(sev);
  sev_status = 1;
  cpu().on_cpuid = [] {
    if (cpu().cpuid_count > 2) cpu().cpuid[{0x8000001f, 0}].eax = 0;
  };
  EXPECT_FALSE(fake::halts([&] { machine.enter(); }));
  EXPECT_EQ(std::tie(sev_status, sme_me_mask), std::tuple(1, 0));
}

TEST(EncryptionBit, IsClearedJustForTheGhcbWhereverItLies) {
  for (const unsigned position : {47, 49, 51}) {
    SCOPED_TRACE(position);
    guest_machine machine(snp, position);
    machine.enter();
    EXPECT_EQ(sme_me_mask, bit(position));
    const u64 page = address_of(&boot_ghcb_page);
    // The page right after the GHCB has to stay encrypted, so the large mapping must be split down
    // to 4 KiB.
    EXPECT_EQ(machine.platform.leaf_entry(page + PAGE_SIZE).value_or(0) & (bit(position) | 1),
              bit(position) | 1);
    ASSERT_TRUE(boot_ghcb_setup());  // which the platform refuses unless the page is mapped unencrypted
    EXPECT_EQ(machine.platform.leaf_entry(page).value_or(0) & (bit(position) | 1), 1U);
    // The first two requests are the version and the features. In a page-state request the
    // operation starts at bit 52: 2 there, which is bit 53, makes the page shared, and 1 makes it
    // private.
    EXPECT_EQ(machine.platform.msr_requests.at(2), bit(53) | page | 0x014);
  }
}

// Of the 52 feature bits, the guest needs SEV-SNP, and more than one VMPL under an SVSM; the others do not
// matter.
TEST(SevSetup, NeedsOnlyTheHypervisorFeaturesItUses) {
  constexpr u64 ALL = bit(52) - 1;
  const struct {
    guest_kind kind;
    u64 features;
    ending expected;
  } cases[] = {
      {snp, bit(0), GOES_ON},
      {snp, ALL, GOES_ON},
      {snp, ALL & ~bit(0), {{0, 2}}},
      {snp_under_svsm, bit(0) | bit(5), GOES_ON},
      {snp_under_svsm, ALL, GOES_ON},
      {snp_under_svsm, ALL & ~bit(5), {{1, 3}}},
      {snp_under_svsm, bit(5), {{0, 2}}},
  };
  for (const auto& row : cases) {
    guest_machine machine(row.kind);
    machine.platform.hypervisor_features = row.features;
    EXPECT_EQ(machine.ending_of([&] { machine.enter(); }), row.expected) << std::hex << row.features;
  }
}

TEST(BootGhcb, IsSharedZeroedRegisteredAndTakenBack) {
  for (const guest_kind kind : {snp, snp_under_svsm}) {
    guest_machine machine(kind);
    machine.enter();
    const u64 page = address_of(&boot_ghcb_page);
    // A flush leaves 0x5a in the last byte of the page, which is the top byte of ghcb_usage. The
    // page therefore has to be zeroed after the flush, or the usage would read as 0x5a000000.
    cpu().on_cache_flush = [](u64 flushed) { pointer_to<u8>(flushed)[4095] = 0x5a; };
    ASSERT_TRUE(boot_ghcb_setup());
    EXPECT_EQ(boot_ghcb->ghcb_usage, 0U);
    teardown_boot_idt();

    // The kind under an SVSM adds these requests for its calls; without them both kinds share one
    // expected sequence.
    std::erase(machine.platform.msr_requests, 0x016);
    EXPECT_THAT(machine.platform.msr_requests,
                ElementsAre(0x002, 0x080, bit(53) | page | 0x014, page | 0x012, bit(52) | page | 0x014));
    EXPECT_THAT(machine.platform.page_operations,
                ElementsAre(page_operation{page, PAGE_SIZE, false}, page_operation{page, PAGE_SIZE, true}));
    EXPECT_EQ(boot_ghcb, nullptr);
    EXPECT_THAT(machine.halt_output([&] { arch::touch(page + 4095); }),
                testing::StartsWith("Page-fault on GHCB page:\n"));
    EXPECT_FALSE(addr_in_boot_ghcb_page(page + 4096));
  }
}

TEST(BootGhcb, ARefusalEndsTheGuest) {
  const u64 page = address_of(&boot_ghcb_page);
  const struct {
    guest_kind kind;
    // A good answer has the code one above the request's, with the same page for 0x012 and an
    // upper half of 0 for the other two. Each row breaks one of these.
    u64 request, answer;
    termination expected;
  } cases[] = {
      {snp, 0x012, page + PAGE_SIZE + 0x013, {1, 0}},
      {snp, 0x012, page + 0x012, {1, 0}},
      {snp, 0x014, 0x0000000100000015, {1, 1}},
      {snp, 0x014, 0x014, {1, 1}},
      {snp_under_svsm, 0x016, 0x0000000100000017, {1, 2}},
      {snp_under_svsm, 0x016, 0x016, {1, 2}},
  };
  for (const auto& row : cases) {
    guest_machine machine(row.kind);
    machine.enter();
    machine.answer_msr(row.request, row.answer);
    EXPECT_EQ(machine.ending_of(boot_ghcb_setup), row.expected) << std::hex << row.answer;
  }
}

TEST(BootGhcb, WithoutATablePageEachUserGivesItsOwnReason) {
  const struct {
    void (*use)();
    termination expected;
  } cases[] = {{[] { vc_handle_boot(nullptr, 0x72); }, {0, 0}},
               {[] { snp_accept_memory(0, PAGE_SIZE); }, {1, 1}},
               {[] { sev_status |= bit(3), snp_check_features(); }, {0, 2}}};
  for (const auto& row : cases) {
    guest_machine machine(snp);
    machine.enter();
    // Maps one byte in one GiB after another until the supply of table pages runs out. The mapping
    // of the GHCB page can then no longer be split, so its set-up fails.
    for (u64 gib = 8; !fake::halts([&] { add_identity_map(gib * GIB, gib * GIB + 1); });) gib++;
    EXPECT_EQ(machine.ending_of(row.use), row.expected);
    EXPECT_EQ(boot_ghcb, nullptr);
  }
}

TEST(BootGhcb, OnlyAGuestThatUsedItNeedsRdrand) {
  guest_machine machine(sev_es);
  machine.enter();
  cpu().cpuid[{1, 0}].ecx = 0;
  // No GHCB has been set up yet, so this teardown must pass without RDRAND; the one after the
  // set-up must not.
  boot_ghcb_teardown();
  ASSERT_TRUE(boot_ghcb_setup());
  EXPECT_EQ(
      machine.halt_output(boot_ghcb_teardown),
      fake::halt_text("RDRAND instruction not supported - no trusted source of randomness available\n"));
}

}  // namespace
}  // namespace boot
