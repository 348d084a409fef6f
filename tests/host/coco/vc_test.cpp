// The 64-bit #VC handlers, and the exchange through the GHCB page.
#include "coco/sev/vc.h"

#include <numeric>

#include "coco/sev/boot_ghcb.h"
#include "coco/sev/setup.h"
#include "tests/host/coco/guest_machine.h"

namespace boot {
namespace {

using testing::ElementsAre;

// Places an instruction in the fake guest's memory, raises #VC with an exit code and checks the
// registers, the instruction pointer and what crossed the GHCB page. The FirstStage tests call
// do_vc_no_ghcb, which manages without that page; the later stages use vc_handle_boot, or
// sev_es_ghcb_hv_call directly. tamper_with_page changes the hypervisor's answer before the guest
// reads it, while platform.page_requests keeps what the guest sent. An instruction that cannot be
// handled ends the guest with UNHANDLED.
constexpr u64 RDTSC = 0x6e, CPUID = 0x72, IOIO = 0x7b, RDTSCP = 0x87;
// Eight different bytes, so that a partial write shows exactly what it replaced: a byte read from
// a port leaves 0x11223344556677f1.
constexpr u64 FULL = 0x1122334455667788;
constexpr termination UNHANDLED{0, 0};

// Each byte that is read from a port is one more than the last.
struct interrupted_machine : guest_machine {
  explicit interrupted_machine(host::bytes code, guest_kind kind = guest_kind::sev_es) : guest_machine(kind) {
    enter();
    // 15 bytes is the longest x86 instruction. The padding gives the handler a full window to
    // fetch, whatever the length of the code.
    code.resize(15, 0x90);
    regs.ip = start = place(code);
    cpu().read_port = [next = u8{0xf1}](u16) mutable { return next++; };
  }

  ending raise(u64 exit_code, void (*handler)(pt_regs*, u64) = vc_handle_boot) {
    return ending_of([&] { handler(&regs, exit_code); });
  }

  [[nodiscard]] u64 advance() const { return regs.ip - start; }
  [[nodiscard]] std::array<u64, 4> results() const { return {regs.ax, regs.bx, regs.cx, regs.dx}; }
  [[nodiscard]] u64 sent(ghcb_view::field field) const { return platform.page_requests.back()[field]; }

  // The port is 0x500; the ones above bit 15 of DX must not reach the request.
  pt_regs regs{.bx = FULL, .ax = FULL, .cx = FULL, .dx = 0xffff0500};
  u64 start;
};

host::bytes bytes_written() {
  host::bytes all;
  for (const fake::port_write& each : cpu().port_writes) all.push_back(each.value);
  return all;
}

TEST(FirstStage, AnswersCpuidFromTheTableOrElseTheHypervisor) {
  for (const guest_kind kind : {guest_kind::sev_es, guest_kind::snp}) {
    interrupted_machine machine({0x0f, 0xa2}, kind);
    // Changed after enter(): SEV-SNP still answers from the table read there, while SEV-ES asks
    // the hypervisor now and gets the new values.
    cpu().cpuid[{0x8000001f, 0}] = {2, 3, 4, 5};  // too late for the table
    // The leaf is EAX alone, so the upper half must not count.
    machine.regs.ax = 0xffffffff8000001f;
    EXPECT_EQ(machine.raise(CPUID, do_vc_no_ghcb), GOES_ON);
    EXPECT_EQ(machine.results(), (kind == guest_kind::snp ? std::array<u64, 4>{0x1a, 64 + 51, 0, 0}
                                                          : std::array<u64, 4>{2, 3, 4, 5}));
    EXPECT_EQ(machine.advance(), 2U);
  }
}

TEST(FirstStage, EndsTheGuestOnAnythingButCpuidThatAdmitsSev) {
  const struct {
    u8 second_byte;
    u64 exit_code;
    u32 fn, subfn, eax;
    ending expected;
  } cases[] = {{0x31, CPUID, 0, 0, 1, UNHANDLED},
               {0xa2, RDTSC, 0, 0, 1, UNHANDLED},
               {0xa2, CPUID, 7, 1, 1, UNHANDLED},
               {0xa2, CPUID, 0x80000000, 0, 0x8000001e, UNHANDLED},
               {0xa2, CPUID, 0x80000000, 0, 0x8000001f, GOES_ON},
               {0xa2, CPUID, 0x8000001f, 0, 0xfffffffd, UNHANDLED},
               {0xa2, CPUID, 0x8000001f, 0, 0x00000002, GOES_ON}};
  for (const auto& row : cases) {
    interrupted_machine machine({0x0f, row.second_byte});
    // A #VC shows that SEV is on, so an answer that hides it ends the guest. The highest extended
    // leaf must reach 0x8000001f, and that leaf must have bit 1 of EAX: 0xfffffffd has every other
    // bit and still fails.
    cpu().cpuid[{row.fn, 0}].eax = row.eax;
    machine.regs.ax = row.fn;
    machine.regs.cx = row.subfn;
    EXPECT_EQ(machine.raise(row.exit_code, do_vc_no_ghcb), row.expected)
        << std::hex << row.fn << " " << row.eax;
  }
}

TEST(SecondStage, FetchesTheTimeStamp) {
  for (const bool with_aux : {false, true}) {
    interrupted_machine machine(with_aux ? host::bytes{0x0f, 0x01, 0xf9} : host::bytes{0x0f, 0x31});
    cpu().time_stamp = 0x500000006;
    machine.platform.tamper_with_page = [](u64, ghcb_view& answer) {
      for (const auto field : {answer.RAX, answer.RCX, answer.RDX})
        answer.bytes[field + 7] = 0xa0;  // taken as left
    };
    EXPECT_EQ(machine.raise(with_aux ? RDTSCP : RDTSC), GOES_ON);
    const u64 high = u64{0xa0} << 56;
    // The counter 0x500000006 splits into 6 for RAX and 5 for RDX. RCX is taken for RDTSCP only;
    // for RDTSC it keeps its old value although the hypervisor changed that field as well.
    EXPECT_THAT(machine.results(), ElementsAre(high | 6, FULL, with_aux ? high | 7 : FULL, high | 5));
    EXPECT_EQ(machine.advance(), with_aux ? 3U : 2U);
  }
}

// Each exchange carries the version agreed on, whatever range the hypervisor offers; the model refuses one it
// did not offer.
TEST(SecondStage, EachExchangeCarriesTheVersionAgreedOn) {
  const struct {
    guest_kind kind;
    u16 lowest, highest;
    ending expected;
    u16 version;
  } cases[] = {
      {guest_kind::sev_es, 1, 1, GOES_ON, 1},      {guest_kind::sev_es, 1, 2, GOES_ON, 2},
      {guest_kind::sev_es, 2, 2, GOES_ON, 2},      {guest_kind::sev_es, 1, 65535, GOES_ON, 2},
      {guest_kind::sev_es, 3, 65535, {{0, 1}}, 0}, {guest_kind::sev_es, 0, 0, {{0, 1}}, 0},
      {guest_kind::snp, 1, 1, {{0, 2}}, 0},        {guest_kind::snp, 2, 2, GOES_ON, 2},
      {guest_kind::snp, 1, 65535, GOES_ON, 2},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(std::to_string(row.lowest) + " to " + std::to_string(row.highest));
    guest_machine machine(row.kind);
    machine.platform.lowest_version = row.lowest;
    machine.platform.highest_version = row.highest;
    EXPECT_EQ(machine.ending_of([&] { machine.enter(); }), row.expected);
    // A guest that ended has no exchange to look at, so the version of such a row is not compared.
    if (row.expected != GOES_ON) continue;
    pt_regs regs{.ip = machine.place(host::bytes{0x0f, 0x31, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90,
                                                 0x90, 0x90, 0x90, 0x90, 0x90})};
    EXPECT_EQ(machine.ending_of([&] { vc_handle_boot(&regs, RDTSC); }), GOES_ON);
    EXPECT_EQ(load<u16>(&machine.platform.page_requests.back().bytes[0xffa]), row.version);
  }
}

TEST(SecondStage, WithoutATablePassesCpuidOnInWholeRegisters) {
  interrupted_machine machine({0x66, 0x0f, 0xa2});
  // Bit 18 of CR4 is OSXSAVE, without which reading XCR0 would fault. With it, the real value has
  // to go along with the request.
  cpu().cr4 = bit(18);
  cpu().xcr0 = 7;
  machine.regs.ax = bit(40);
  machine.platform.tamper_with_page = [](u64, ghcb_view& answer) {
    for (const auto field : {answer.RAX, answer.RBX, answer.RCX}) answer.bytes[field + 7] = 0xa0;
    answer.set(answer.RDX, U64_MAX);
  };
  EXPECT_EQ(machine.raise(CPUID), GOES_ON);
  EXPECT_THAT(
      (std::array{machine.sent(ghcb_view::RAX), machine.sent(ghcb_view::RCX), machine.sent(ghcb_view::XCR0)}),
      ElementsAre(bit(40), FULL, 7));
  const u64 high = u64{0xa0} << 56;
  EXPECT_THAT(machine.results(),
              ElementsAre(high | 1, high | fourcc("Genu"), high | fourcc("ntel"), U64_MAX));
  EXPECT_EQ(machine.advance(), 3U);
}

TEST(SecondStage, ATableThatCannotAnswerIsNotAReasonToAskTheHypervisor) {
  interrupted_machine machine({0x0f, 0xa2}, guest_kind::snp);
  // 0x10 skips the header of the page and 0x18 the inputs of the first entry, so this is that
  // entry's EAX. It brings leaf 0xd into the reported range.
  machine.patch<u32>(machine.platform.CPUID_PAGE + 0x10 + 0x18, 0xd);  // the highest standard function
  // enter() has read the page already, so the set-up runs again to take in the change.
  sev_guest_setup(&machine.bp);
  machine.regs.ax = 0xd;
  machine.regs.cx = 1;
  EXPECT_EQ(machine.raise(CPUID), UNHANDLED);
  EXPECT_THAT(machine.platform.page_requests, testing::IsEmpty());
}

TEST(SecondStage, AnExitCodeMustFitItsInstruction) {
  const std::pair<host::bytes, u64> cases[] = {
      {{0x0f, 0x01, 0xf9}, RDTSC}, {{0x0f, 0x31}, RDTSCP},        {{0x0f, 0x01, 0xf8}, RDTSCP},
      {{0x0f, 0x31}, CPUID},       {{0x0f, 0xa2}, IOIO},          {{0xe8}, IOIO},
      {{0x0f, 0x32}, 0x7c},        {host::bytes(15, 0x66), IOIO},
  };
  // The codes are valid instructions under the wrong exit code, others that have no handler here,
  // and 15 prefixes with no opcode left in the window. The mismatch must be found before anything
  // is sent, hence no page requests.
  for (const auto& [code, exit_code] : cases) {
    interrupted_machine machine(code);
    EXPECT_EQ(machine.raise(exit_code), UNHANDLED) << testing::PrintToString(code);
    EXPECT_THAT(machine.platform.page_requests, testing::IsEmpty());
  }
  for (const u64 exception : {0x40, 0x4e, 0x5f}) {
    interrupted_machine machine({});
    machine.regs.ip = bit(40);  // an exception's RIP is not read, and nothing could be read there
    EXPECT_EQ(machine.raise(exception), UNHANDLED) << exception;
  }
}

TEST(SecondStage, AnIncompleteOrFailedAnswerEndsTheGuest) {
  const struct {
    host::bytes code;
    u64 exit_code;
    // Fields that the answer has to mark as valid. A port write or a string read takes nothing
    // from the registers, so those rows have none.
    std::vector<ghcb_view::field> needed;
  } cases[] = {{{0x0f, 0x31}, RDTSC, {ghcb_view::RAX, ghcb_view::RDX}},
               {{0x0f, 0x01, 0xf9}, RDTSCP, {ghcb_view::RCX}},
               {{0x0f, 0xa2}, CPUID, {ghcb_view::RBX}},
               {{0xec}, IOIO, {ghcb_view::RAX}},
               {{0xee}, IOIO, {}},
               {{0x6c}, IOIO, {}}};
  for (const auto& row : cases) {
    const auto ending_with = [&](const std::function<void(u64, ghcb_view&)>& tamper) {
      interrupted_machine machine(row.code);
      machine.platform.tamper_with_page = tamper;
      return machine.raise(row.exit_code);
    };
    for (const ghcb_view::field field : row.needed)
      EXPECT_EQ(ending_with([=](u64, ghcb_view& answer) { answer.withhold(field); }), UNHANDLED) << field;
    EXPECT_EQ(ending_with([](u64, ghcb_view& answer) {
                answer.set(answer.INFO_1, 1);
                // A well-formed request for exception 13. At this stage there is nothing to pass
                // it on to, so it ends the guest like an error.
                answer.set(answer.INFO_2, 0x80000b0d);
              }),
              UNHANDLED);
  }
}

TEST(PortIo, MovesJustTheBitsOfItsSize) {
  const struct {
    host::bytes code;
    // The information word has the port from bit 16 on, the address size in bits 8 and 9, the
    // operand size as 0x10, 0x20 or 0x40, and 1 for a read. So 0x5000221 is a 16-bit read of port
    // 0x500. A 32-bit read clears the upper half of RAX, smaller ones keep the rest, and neither
    // REX.W nor a 0x66 on a byte instruction changes the size.
    u64 info, rax_sent, rax_after;
  } cases[] = {
      {{0xec}, 0x5000211, 0, 0x11223344556677f1},
      {{0x66, 0xed}, 0x5000221, 0, 0x112233445566f2f1},
      {{0xed}, 0x5000241, 0, 0xf4f3f2f1},
      {{0x48, 0xe5, 0x71}, 0x0710241, 0, 0xf4f3f2f1},
      {{0x66, 0xe4, 0x71}, 0x0710211, 0, 0x11223344556677f1},
      {{0xee}, 0x5000210, 0x88, FULL},
      {{0xe6, 0x80}, 0x0800210, 0x88, FULL},
      {{0x66, 0xe7, 0xfe}, 0x0fe0220, 0x7788, FULL},
      {{0xf3, 0x67, 0xef}, 0x5000148, 0x55667788, FULL},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(testing::PrintToString(row.code));
    interrupted_machine machine(row.code);
    machine.platform.tamper_with_page = [](u64, ghcb_view& answer) {
      answer.bytes[answer.RAX + 4] = 0xee;  // beyond every size
    };
    EXPECT_EQ(machine.raise(IOIO), GOES_ON);
    EXPECT_EQ(machine.sent(ghcb_view::INFO_1), row.info);
    // A read sends 0, so nothing of the guest's RAX is shown to the hypervisor.
    EXPECT_EQ(machine.sent(ghcb_view::RAX), row.rax_sent);
    EXPECT_THAT(machine.results(), ElementsAre(row.rax_after, FULL, FULL, 0xffff0500));
    EXPECT_EQ(machine.advance(), row.code.size());
  }
}

TEST(StringIo, GoesThroughTheSharedBufferInChunks) {
  const struct {
    host::bytes code;
    u64 rcx, info, size;
    // The counts are in elements, and a chunk is at most 2032 bytes: 5000 bytes go as 2032, 2032
    // and 936, and 600 elements of four bytes as 508 and 92. Without a repeat prefix RCX is
    // ignored and one element moves; a repeat count of 0 still makes one exchange.
    std::vector<u64> chunks;
  } cases[] = {{{0xf3, 0x6e}, 5000, 0x5000e1c, 1, {2032, 2032, 936}},
               {{0xf3, 0x6d}, 600, 0x500024d, 4, {508, 92}},
               {{0x66, 0xf2, 0x6d}, 1016, 0x500022d, 2, {1016}},
               {{0x66, 0x6f}, 7, 0x5000e24, 2, {1}},
               {{0xf3, 0x6c}, 0, 0x500021d, 1, {0}}};
  for (const auto& row : cases) {
    SCOPED_TRACE(testing::PrintToString(row.code));
    const bool in = (row.info & 1) != 0, rep = (row.info & 8) != 0;
    host::bytes data(row.size * (rep ? row.rcx : 1));
    std::iota(data.begin(), data.end(), 0xf1);
    host::bytes memory = in ? host::bytes(data.size()) : data;

    interrupted_machine machine(row.code);
    machine.platform.tamper_with_page = [](u64, ghcb_view& answer) {
      answer.set(answer.INFO_2, 5000);  // neither is taken from the hypervisor
      answer.set(answer.SCRATCH, 8);
    };
    u64& address = in ? machine.regs.di : machine.regs.si;
    address = address_of(memory.data());
    machine.regs.cx = row.rcx;
    for (const u64 chunk : row.chunks) {
      // Until the last chunk the instruction pointer stays put, so the same instruction raises #VC
      // again for the rest.
      EXPECT_EQ(machine.advance(), 0U);
      ASSERT_EQ(machine.raise(IOIO), GOES_ON);
      EXPECT_EQ(machine.sent(ghcb_view::INFO_1), row.info);
      EXPECT_EQ(machine.sent(ghcb_view::INFO_2), chunk);
    }
    EXPECT_EQ(machine.advance(), row.code.size());
    EXPECT_EQ(machine.regs.cx, rep ? 0 : row.rcx);
    EXPECT_EQ(address, address_of(memory.data()) + data.size());
    EXPECT_EQ(in ? memory : bytes_written(), data);
  }
}

TEST(StringIo, RunsDownwardsElementByElement) {
  for (const u8 opcode : {0x6d, 0x6f}) {
    host::bytes memory{1, 2, 3, 4, 5, 6};
    interrupted_machine machine({0xf3, 0x66, opcode});
    machine.regs.si = machine.regs.di = address_of(&memory[4]);
    machine.regs.cx = 3;
    // Bit 10 is the direction flag. The elements at offsets 4, 2 and 0 are taken in that order,
    // each with its own bytes in ascending order, and the pointer ends two bytes below the buffer.
    machine.regs.flags = bit(10);
    ASSERT_EQ(machine.raise(IOIO), GOES_ON);
    if (opcode == 0x6d)
      EXPECT_THAT(memory, ElementsAre(0xf5, 0xf6, 0xf3, 0xf4, 0xf1, 0xf2));
    else
      EXPECT_THAT(bytes_written(), ElementsAre(5, 6, 3, 4, 1, 2));
    EXPECT_EQ(opcode == 0x6d ? machine.regs.di : machine.regs.si, address_of(memory.data()) - 2);
  }
}

TEST(GhcbExchange, OnlyTwoExceptionsMayBeAskedFor) {
  const struct {
    u64 info_1, info_2;
    es_result result;
    u64 vector, error_code;
  } cases[] = {
      {bit(32), 0x80000b0d, ES_OK, 99, 99},   {1, 0x580000b0d, ES_EXCEPTION, 13, 5},
      {1, 0x580000306, ES_EXCEPTION, 6, 99},  {1, 0x580000b0e, ES_VMM_ERROR, 99, 99},
      {1, 0x500000b0d, ES_VMM_ERROR, 99, 99}, {1, 0x580000f0d, ES_VMM_ERROR, 99, 99},
      {2, 0x580000b0d, ES_VMM_ERROR, 99, 99},
  };
  interrupted_machine machine({});
  ASSERT_TRUE(boot_ghcb_setup());
  for (const auto& row : cases) {
    machine.platform.tamper_with_page = [&](u64, ghcb_view& answer) {
      answer.set(answer.INFO_1, row.info_1);
      answer.set(answer.INFO_2, row.info_2);
      store(&answer.bytes[0xffa], U32_MAX);  // the next request must not rely on these
    };
    es_em_ctxt ctxt{.fi = {99, 99}};
    // Fields that the last answer marked valid would otherwise go out with this request.
    boot_ghcb->save.invalidate();
    const es_result result = sev_es_ghcb_hv_call(boot_ghcb, &ctxt, RDTSC, 0, 0);
    EXPECT_EQ(std::tie(result, ctxt.fi.vector, ctxt.fi.error_code),
              std::tie(row.result, row.vector, row.error_code))
        << std::hex << row.info_2;
  }
}

TEST(GhcbExchange, CarriesTheAgreedVersion) {
  for (const u16 version : {1, 2}) {
    interrupted_machine machine({0x0f, 0x31});
    // Replaces the version that enter() agreed on, since the exchange reads this global when it
    // fills in the page.
    ghcb_protocol_version = version;
    ASSERT_EQ(machine.raise(RDTSC), GOES_ON);
    EXPECT_EQ(load<u16>(&machine.platform.page_requests.back().bytes[0xffa]), version);
  }
}

TEST(GhcbExchange, NothingOfTheLastOneStaysValid) {
  interrupted_machine machine({0xee});
  machine.platform.tamper_with_page = [](u64, ghcb_view& answer) {
    // Marks all 128 fields as valid, as far as the hypervisor can claim it.
    std::fill_n(&answer.bytes[answer.VALID_BITMAP], 16, 0xff);
  };
  machine.raise(IOIO);
  machine.regs.ip = machine.place(host::bytes{0x0f, 0x31, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  machine.raise(RDTSC);
  const u8* bitmap = &machine.platform.page_requests.back().bytes[ghcb_view::VALID_BITMAP];
  // Bits 0x72 to 0x74 stand for the exit code and its two information fields. RDTSC sends no
  // registers, so any further bit would be left over from the port write or its answer.
  EXPECT_THAT((std::array{load<u64>(bitmap), load<u64>(bitmap + 8)}), ElementsAre(0, u64{7} << (0x72 - 64)));
}

}  // namespace
}  // namespace boot
