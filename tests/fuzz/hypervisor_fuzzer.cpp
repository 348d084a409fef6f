// Any answers of the hypervisor to an SEV-ES or SEV-SNP guest: the guest goes on or ends, and it changes no
// memory and no register but those that the instruction names.
#include "coco/sev/page_state.h"
#include "coco/sev/vc.h"
#include "tests/fakes/confidential_guest.h"
#include "tests/fuzz/fuzz.h"
#include "unpacker/idt.h"

namespace boot::test {
namespace {

using fake::ghcb_view;
using fake::guest_kind;

// Most answers stay honest, or no run would get far.
void make_hostile(fake::platform& platform, FuzzedDataProvider& input, bool& has_lied) {
  platform.tamper_with_msr = [&](u64, u64& answer) {
    if (input.ConsumeIntegral<u8>() < 0xf0) return;
    answer ^= u64{input.ConsumeIntegral<u8>()} << input.ConsumeIntegralInRange(0, 56);
    has_lied = true;
  };
  platform.tamper_with_page = [&](u64, ghcb_view& answer) {
    while (input.ConsumeIntegral<u8>() >= 0xc0) {
      const u16 field = input.PickValueInArray<u16>(
          {ghcb_view::RAX, ghcb_view::RCX, ghcb_view::INFO_1, ghcb_view::INFO_2, ghcb_view::SCRATCH,
           ghcb_view::VALID_BITMAP, ghcb_view::BUFFER, PAGE_SIZE - 16});
      answer.bytes[field + input.ConsumeIntegralInRange(0, 15)] = input.ConsumeIntegral<u8>();
      has_lied = true;
    }
  };
}

// The buffer of a string instruction is just large enough, so the sanitizer sees any step beyond it.
void raise_vc(FuzzedDataProvider& input) {
  const struct sample {
    u8 code[15];
    u8 exit_code, length, element_size;
  } instruction = input.PickValueInArray<sample>({{{0x0f, 0xa2}, 0x72, 2},
                                                  {{0x0f, 0x31}, 0x6e, 2},
                                                  {{0x0f, 0x01, 0xf9}, 0x87, 3},
                                                  {{0xec}, 0x7b, 1},
                                                  {{0x66, 0xe7, 0x80}, 0x7b, 3},
                                                  {{0xf3, 0x6c}, 0x7b, 2, 1},
                                                  {{0xf3, 0x6d}, 0x7b, 2, 4},
                                                  {{0xf3, 0x66, 0x6f}, 0x7b, 3, 2}});
  const u64 count = input.ConsumeIntegralInRange(0, 2100);
  host::bytes buffer(count * instruction.element_size);
  const bool downwards = input.ConsumeBool();
  const u64 first = address_of(buffer.data()) + (downwards ? buffer.size() - instruction.element_size : 0);
  const pt_regs before{
      .ax = input.PickValueInArray<u64>({0, 1, 7, 0xb, 0xd, 0x80000000, 0x8000001e, 0x8000001f}),
      .cx = count,
      .dx = 0x500,
      .si = first,
      .di = first,
      .ip = address_of(instruction.code),
      .flags = downwards ? bit(10) : 0};
  const u8 exit_code =
      input.ConsumeIntegral<u8>() < 0xf0 ? instruction.exit_code : input.ConsumeIntegral<u8>();
  const auto handler = input.ConsumeIntegral<u8>() < 0xe0 ? vc_handle_boot : do_vc_no_ghcb;

  pt_regs regs = before;
  while (regs.ip == before.ip) handler(&regs, exit_code);
  require(exit_code == instruction.exit_code, "only the instruction that is there is emulated");
  require(regs.ip == before.ip + instruction.length, "the guest goes on behind the instruction");
  require(regs.flags == before.flags && regs.sp == 0 && regs.bp == 0, "other registers are left alone");
}

void accept_some_memory(fake::platform& platform, FuzzedDataProvider& input) {
  const u64 start = 4 * MIB - PAGE_SIZE * input.ConsumeIntegralInRange(0, 80);
  const u64 end = start + PAGE_SIZE * input.ConsumeIntegralInRange(0, 600);
  platform.leave_unaccepted(start, end);
  platform.page_state_entries_per_exit = input.ConsumeIntegralInRange(1, 64);
  const size_t earlier = platform.page_operations.size();
  snp_accept_memory(start, end);
  require(platform.is_accepted(start, end), "all that was asked for is accepted");
  for (size_t i = earlier; i < platform.page_operations.size(); i++) {
    const fake::page_operation& each = platform.page_operations[i];
    require(!each.validate || (each.address >= start && each.address + each.size <= end), "and nothing else");
  }
}

}  // namespace

void fuzz(FuzzedDataProvider& input) {
  fake::loader machine;
  fake::confidential_guest guest(
      input.PickValueInArray({guest_kind::sev_es, guest_kind::snp, guest_kind::snp_under_svsm}));
  fake::cpu().cpuid[{0x8000001f, 0}].ebx |= bit(31);  // spares the reads of every accepted page
  bool has_lied = false;
  make_hostile(guest.platform, input, has_lied);
  try {
    guest.enter(machine);
    for (int i = 0; i < 8 && input.remaining_bytes() != 0; i++)
      if (guest.platform.is_snp() && input.ConsumeBool())
        accept_some_memory(guest.platform, input);
      else
        raise_vc(input);
    teardown_boot_idt();
  } catch (const fake::halted&) {
    return;
  } catch (const fake::refused&) {
    // The hypervisor reported work that it had not done, or spoilt a request that the guest then sent again.
    require(has_lied, "an honest platform refuses nothing");
  }
}

}  // namespace boot::test
