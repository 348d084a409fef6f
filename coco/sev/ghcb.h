// The GHCB page, which the guest shares with the hypervisor, and an exchange through it.
#pragma once

#include "coco/insn/insn.h"
#include "coco/sev/msr_protocol.h"
#include "x86.h"

namespace boot {

enum ghcb_exit_code : u64 {
  EXIT_FIRST_EXCEPTION = 0x40,
  EXIT_LAST_EXCEPTION = 0x5f,
  EXIT_RDTSC = 0x6e,
  EXIT_CPUID = 0x72,
  EXIT_IOIO = 0x7b,
  EXIT_RDTSCP = 0x87,
  EXIT_PAGE_STATE_CHANGE = 0x80000010,
  EXIT_RUN_VMPL = 0x80000018,
  EXIT_TERMINATE = 0x8000fffe,
};

// The hypervisor can change the page at any moment. The fields are volatile so that a value that was read
// and checked is never read again behind our back.
struct ghcb_save_area {
  using field = volatile u64;

  u8 unused1[0x1f8];
  field rax;
  u8 unused2[0x108];
  field rcx, rdx, rbx;
  u8 unused3[0x70];
  field sw_exit_code, sw_exit_info_1, sw_exit_info_2, sw_scratch;
  u8 unused4[0x38];
  field xcr0;
  volatile u8 valid_bitmap[16];
  u8 unused5[0x400];

  // Makes way for a fresh exchange.
  void invalidate();

  // Writes one of the fields above and marks it valid.
  void set(field& place, u64 value);
  [[nodiscard]] bool is_valid(const field& place) const;
};
static_assert(offsetof(ghcb_save_area, rax) == 0x1f8);
static_assert(offsetof(ghcb_save_area, rcx) == 0x308);
static_assert(offsetof(ghcb_save_area, sw_exit_code) == 0x390);
static_assert(offsetof(ghcb_save_area, xcr0) == 0x3e8);
static_assert(offsetof(ghcb_save_area, valid_bitmap) == 0x3f0);

struct ghcb {
  ghcb_save_area save;
  u8 shared_buffer[2032];
  u8 unused[10];
  u16 protocol_version;
  u32 ghcb_usage;
};
static_assert(offsetof(ghcb, shared_buffer) == 0x800);
static_assert(offsetof(ghcb, protocol_version) == 0xffa);
static_assert(sizeof(ghcb) == PAGE_SIZE);

enum es_result { ES_OK, ES_UNSUPPORTED, ES_VMM_ERROR, ES_DECODE_FAILED, ES_EXCEPTION, ES_RETRY };

// An exception that the hypervisor asks the guest to take.
struct es_fault_info {
  u64 vector;
  u64 error_code;
  u64 cr2;
};

// The instruction that is being emulated.
struct es_em_ctxt {
  pt_regs* regs;
  struct insn insn;
  es_fault_info fi;
};

// What `sev_guest_setup` agreed on with the hypervisor.
extern u16 ghcb_protocol_version;

// One exchange. The caller has set the event's inputs, and checks that the outputs it reads are valid.
[[nodiscard]] es_result sev_es_ghcb_hv_call(ghcb* page, es_em_ctxt* ctxt, u64 exit_code, u64 exit_info_1,
                                            u64 exit_info_2);

// What comes before and after the VMGEXIT of an exchange, for the caller that must pass registers across it.
void ghcb_post_request(ghcb& page, u64 exit_code, u64 exit_info_1, u64 exit_info_2);
[[nodiscard]] es_result ghcb_read_result(const ghcb& page, es_fault_info& fault);

// Ends the guest like `sev_es_terminate`, but with a word of explanation.
[[noreturn]] void ghcb_terminate(ghcb& page, termination_reason reason, u64 detail);

}  // namespace boot
