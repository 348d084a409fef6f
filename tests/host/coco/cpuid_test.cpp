// The rules of the SNP CPUID table, and CPUID through the MSR protocol.
#include "coco/sev/cpuid.h"

#include "coco/sev/boot_ghcb.h"
#include "tests/host/coco/guest_machine.h"

namespace boot {
namespace {

using answer = std::array<u32, 4>;

constexpr u32 ONES = U32_MAX;
constexpr u64 OSXSAVE = bit(18), PKE = bit(22);

// The records are copied to the CPUID page as they are, so the order and sizes of the fields
// matter: 4 + 4 + 8 + 8 + 16 + 8 = 48 bytes, the stride used in table_machine.
struct entry {
  u32 fn, subfn;
  u64 xcr0, xss;
  answer result;
  u64 reserved;
};

// Several rows are decoys. Function 2 ignores the subfunction, so its first row answers for 5 as
// well. Of the three rows for 0xd.0 the third is used, which has xcr0 3 and xss 0.
const std::vector<entry> TABLE = {
    {0, 0, 0, 0, {0x20}},
    {0, 9, 0, 0, {0xd}},  // the later limit holds
    {1, 0, 0, 0, {1, 0x00ffffff, ONES, 1}},
    {2, 3, 0, 0, {2, 2, 2, 2}},
    {2, 5, 0, 0, {3, 3, 3, 3}},
    {4, 0, 0, 0, {4, 4, 4, 4}},
    {7, 0, 0, 0, {7, 7, ONES, 7}},
    {0xb, 1, 0, 0, {1, 2, 3, 4}},
    {0xd, 0, 7, 0, {9, 9, 9, 9}},
    {0xd, 0, 1, 1, {8, 8, 8, 8}},
    {0xd, 0, 3, 0, {1, 2, 3, 4}},
    {0xd, 1, 1, 0, {0xa, 2, 3, 4}},
    {0xd, 64, 0, 0, {5000, 0}},
    {0xd, 5, 0, 0, {64, 1088}},
    {0xd, 2, 0, 0, {256, 576}},
    {0xd, 2, 0, 0, {5000, 576}},  // a second description of a component does not count
    {0xd, 11, 0, 0, {16, 0}},
    {0x40000000, 0, 0, 0, {0x40000010}},
    {0x80000000, 0, 0, 0, {0x8000001f}},
    {0x8000001f, 0, 0, 0, {2, 51}},
};

// The hypervisor answers whatever it is asked with the same pattern.
struct table_machine : guest_machine {
  explicit table_machine(const std::vector<entry>& table = TABLE, guest_kind kind = guest_kind::snp)
      : guest_machine(kind) {
    // The count and the records must be in place before enter() starts the guest.
    patch<u32>(platform.CPUID_PAGE, table.size());
    for (size_t i = 0; i < table.size(); i++) patch(platform.CPUID_PAGE + 16 + 48 * i, table[i]);
    enter();
    EXPECT_TRUE(boot_ghcb_setup());
    // Bit 11 brings component 11 with its 16 bytes into the compacted size, but not into the plain
    // one.
    cpu().msrs[0xda0] = bit(11);
    for (const u32 fn : {1U, 0xbU, 0x8000001eU})
      cpu().cpuid[{fn, 0}] = {0xa1a2a3a4, 0xb1b2b3b4, 0xc1c2c3c4, ONES};
    // Function 0xb must be asked with subfunction 0 for the last register: zeros here would show
    // up in place of ONES if 1 were passed on.
    cpu().cpuid[{0xb, 1}] = {};
  }

  // The leaf starts with fives, so a register that is never written shows up in the answer.
  // Without the page, null pointers make snp_cpuid use the MSR protocol.
  std::optional<answer> ask(u32 fn, u32 subfn, bool through_page = true) {
    cpuid_leaf leaf{fn, subfn, 5, 5, 5, 5};
    es_em_ctxt ctxt{};
    boot_ghcb->save.invalidate();  // as the #VC handler does before it asks
    const int error = through_page ? snp_cpuid(boot_ghcb, &ctxt, &leaf) : snp_cpuid(nullptr, nullptr, &leaf);
    if (error == 0) return answer{leaf.eax, leaf.ebx, leaf.ecx, leaf.edx};
    EXPECT_EQ(error, -22);
    return std::nullopt;
  }
};

// Some answers are mixed. In 1.0 the top byte of ebx, 0xb1, is the hypervisor's and the rest is
// the table's; bit 27 of ecx follows OSXSAVE. For 0xd.0 the size is the furthest end of an enabled
// component: 256 + 576 = 832 with xcr0 7, and 64 + 1088 = 1152 with 0x27. With 0x207, component 9
// has no row, so the answer is refused; 0xd.2 needs no size and is still answered.
TEST(CpuidTable, AnswersAllButWhatOnlyTheHypervisorOrTheControlRegistersKnow) {
  const struct {
    u32 fn, subfn;
    u64 cr4, xcr0;
    std::optional<answer> expected;
  } cases[] = {
      {2, 5, 0, 1, {{2, 2, 2, 2}}},
      {4, 1, 0, 1, answer{}},
      {0x50000000, 0, 0, 1, answer{}},
      {1, 0, 0, 1, {{1, 0xb1ffffff, 0xf7ffffff, 0x201}}},
      {1, 0, OSXSAVE, 1, {{1, 0xb1ffffff, ONES, 0x201}}},
      {7, 0, OSXSAVE, 1, {{7, 7, 0xffffffef, 7}}},
      {7, 1, PKE, 1, {{0, 0, 0x10, 0}}},
      {0xb, 1, 0, 1, {{1, 2, 3, ONES}}},
      {0x8000001e, 0, 0, 1, {{0xa1a2a3a4, 0xb4, 0xc4, 0}}},
      {0xd, 0, 0, 7, {{1, 576, 3, 4}}},
      {0xd, 0, OSXSAVE, 7, {{1, 832, 3, 4}}},
      {0xd, 0, OSXSAVE, 0x27, {{1, 1152, 3, 4}}},
      {0xd, 0, OSXSAVE, 0x207, std::nullopt},
      {0xd, 1, OSXSAVE, 0x27, {{0xa, 576 + 256 + 64 + 16, 3, 4}}},
      {0xd, 2, OSXSAVE, 0x207, {{256, 576}}},
  };
  table_machine machine;
  for (const auto& row : cases) {
    cpu().cr4 = row.cr4;
    cpu().xcr0 = row.xcr0;
    for (const bool through_page : {true, false})
      EXPECT_EQ(machine.ask(row.fn, row.subfn, through_page), row.expected)
          << std::hex << row.fn << "." << row.subfn;
  }
}

TEST(CpuidTable, AMissIsFilledInOnlyUpToTheLimits) {
  for (const u32 limit : {0xa, 0xb}) {
    const bool within = limit == 0xb;
    // The later row for function 0 sets the limit. The extended limit moves along with it:
    // 0x80000013 + 0xa is 0x8000001d, just short of 0x8000001e, and 0xb just reaches it. Beyond
    // the limit even the hypervisor's part is left out.
    table_machine machine(
        {{0, 0, 0, 0, {0x20}}, {0, 0, 0, 0, {limit}}, {0x80000000, 0, 0, 0, {0x80000013 + limit}}});
    EXPECT_EQ(machine.ask(0xb, 0), within ? (answer{0, 0, 0, ONES}) : answer{}) << limit;
    EXPECT_EQ(machine.ask(0x8000001e, 0), within ? (answer{0xa1a2a3a4, 0xb4, 0xc4, 0}) : answer{}) << limit;
  }
}

TEST(CpuidTable, TheCompactedAreaNeedsAnInstructionThatWritesIt) {
  // 5 has neither bit 1 nor bit 3 set, so no size can be given. With 2, bit 1 is enough, and the
  // area stays at 576 bytes although bit 11 is set in the MSR.
  EXPECT_EQ(table_machine({{0xd, 1, 1, 0, {0x5}}}).ask(0xd, 1), std::nullopt);
  EXPECT_EQ(table_machine({{0xd, 1, 1, 0, {0x2}}}).ask(0xd, 1), (answer{2, 576}));  // and XSS is not read
}

TEST(CpuidTable, TellsOfAnSvsm) {
  EXPECT_EQ(table_machine().ask(0x8000001f, 0), (answer{2, 51}));
  // The SVSM shows as bit 28, added to the table's value of 2.
  EXPECT_EQ(table_machine(TABLE, guest_kind::snp_under_svsm).ask(0x8000001f, 0), (answer{0x10000002, 51}));
}

TEST(CpuidTable, AHypervisorThatWillNotHelpEndsTheGuest) {
  for (const auto withheld : {ghcb_view::RAX, ghcb_view::RBX, ghcb_view::RCX, ghcb_view::RDX}) {
    table_machine machine;
    machine.platform.tamper_with_page = [=](u64, ghcb_view& page) { page.withhold(withheld); };
    EXPECT_EQ(machine.ending_of([&] { machine.ask(1, 0); }), (termination{1, 5}));
  }
  table_machine machine;
  // The reply repeats the code of the request instead of giving that of an answer, so it must not
  // be taken for one.
  machine.answer_msr(0x004, 0x004);
  machine.ending_of([&] { machine.ask(1, 0, false); });
  // The last request is the one to terminate: 0x100 in the low bits, then 1 and 5, the same pair
  // as above.
  EXPECT_EQ(machine.platform.msr_requests.back(), 0x51100U);
}

TEST(CpuidByMsr, TakesFourRequestsAndCannotNameASubFunction) {
  guest_machine machine(guest_kind::sev_es);
  for (u32 fn = 0; fn < 0x40; fn++) {
    cpuid_leaf basic{fn, 1}, extended{0x80000000 + fn, 1};
    // Bit fn of the mask tells whether subfunction 1 is refused: bit 4 is set, so function 4 gives
    // -22, while bit 1 is clear and function 1 is answered.
    EXPECT_EQ(__sev_cpuid_hv_msr(&basic), (0x10e195a890 >> fn & 1) != 0 ? -22 : 0) << fn;
    EXPECT_EQ(__sev_cpuid_hv_msr(&extended), fn == 0x1d ? -22 : 0) << fn;
  }
  machine.platform.msr_requests.clear();
  cpuid_leaf leaf{7, 0};
  EXPECT_EQ(__sev_cpuid_hv_msr(&leaf), 0);
  // The function is in the upper 32 bits and the number of the register, 0 to 3, in bits 30 and
  // 31, which leaves no room for a subfunction.
  EXPECT_THAT(machine.platform.msr_requests,
              testing::ElementsAre(0x700000004, 0x740000004, 0x780000004, 0x7c0000004));
  machine.answer_msr(0x004, 0x006);
  EXPECT_EQ(__sev_cpuid_hv_msr(&leaf), -5);
}

}  // namespace
}  // namespace boot
