// An exchange through the GHCB page.
#include "coco/sev/ghcb.h"

#include "arch/cpu.h"
#include "arch/guest.h"

namespace boot {
namespace {

// Carries one request to the hypervisor and its answer back through the shared page. The inputs
// are written and marked valid, the page's address goes into the GHCB MSR, VMGEXIT gives up
// control, and the low half of `sw_exit_info_1` then tells how it went. Posting adds valid bits
// but clears none, so a caller invalidates the page first and sets its own inputs next.
constexpr u32 STANDARD_USAGE = 0;

// The low half of `sw_exit_info_1` in an answer.
constexpr u32 RESULT_DONE = 0;
constexpr u32 RESULT_TAKE_EVENT = 1;

// The event is then in `sw_exit_info_2`, with its error code in the high half.
constexpr u64 EVENT_VECTOR = 0xff;
constexpr u64 EVENT_TYPE = 7 << 8;
constexpr u64 EVENT_TYPE_EXCEPTION = 3 << 8;
constexpr u64 EVENT_HAS_ERROR_CODE = bit(11);
constexpr u64 EVENT_VALID = bit(31);

constexpr u64 VECTOR_INVALID_OPCODE = 6;
constexpr u64 VECTOR_GENERAL_PROTECTION = 13;

size_t valid_bit(const ghcb_save_area& save, const ghcb_save_area::field& place) {
  // The bitmap has one bit per 8-byte field: `sw_exit_code` at 0x390 has index 114, which is bit 2
  // of byte 14.
  return (address_of(&place) - address_of(&save)) / sizeof place;
}

void post_event(ghcb& page, u64 exit_code, u64 exit_info_1, u64 exit_info_2) {
  ghcb_save_area& save = page.save;
  save.set(save.sw_exit_code, exit_code);
  save.set(save.sw_exit_info_1, exit_info_1);
  save.set(save.sw_exit_info_2, exit_info_2);
  // The address is written anew for every exchange, because requests of the MSR protocol leave
  // other values in this MSR.
  arch::write_msr(MSR_GHCB, address_of(&page));
}

}  // namespace

EARLY_DATA u16 ghcb_protocol_version;

void ghcb_save_area::invalidate() {
  sw_exit_code = 0;
  for (volatile u8& bits : valid_bitmap) bits = 0;
}

void ghcb_save_area::set(field& place, u64 value) {
  const size_t index = valid_bit(*this, place);
  place = value;
  valid_bitmap[index / 8] = valid_bitmap[index / 8] | bit(index % 8);
}

bool ghcb_save_area::is_valid(const field& place) const {
  const size_t index = valid_bit(*this, place);
  return (valid_bitmap[index / 8] & bit(index % 8)) != 0;
}

void ghcb_post_request(ghcb& page, u64 exit_code, u64 exit_info_1, u64 exit_info_2) {
  page.ghcb_usage = STANDARD_USAGE;
  page.protocol_version = ghcb_protocol_version;
  post_event(page, exit_code, exit_info_1, exit_info_2);
}

es_result ghcb_read_result(const ghcb& page, es_fault_info& fault) {
  const u32 result = low32(page.save.sw_exit_info_1);
  if (result == RESULT_DONE) return ES_OK;
  if (result != RESULT_TAKE_EVENT) return ES_VMM_ERROR;

  const u64 event = page.save.sw_exit_info_2;
  const u64 vector = event & EVENT_VECTOR;
  // Validity and type are checked together: 0x80000b0d is a valid exception with vector 13 and an
  // error code.
  if ((event & (EVENT_VALID | EVENT_TYPE)) != (EVENT_VALID | EVENT_TYPE_EXCEPTION)) return ES_VMM_ERROR;
  if (vector != VECTOR_GENERAL_PROTECTION && vector != VECTOR_INVALID_OPCODE) return ES_VMM_ERROR;
  fault.vector = vector;
  // Without the flag, `error_code` keeps what the caller had put there.
  if ((event & EVENT_HAS_ERROR_CODE) != 0) fault.error_code = high32(event);
  return ES_EXCEPTION;
}

es_result sev_es_ghcb_hv_call(ghcb* page, es_em_ctxt* ctxt, u64 exit_code, u64 exit_info_1, u64 exit_info_2) {
  ghcb_post_request(*page, exit_code, exit_info_1, exit_info_2);
  arch::vmgexit();
  return ghcb_read_result(*page, ctxt->fi);
}

void ghcb_terminate(ghcb& page, termination_reason reason, u64 detail) {
  constexpr unsigned CODE_SHIFT = 4;
  page.save.invalidate();
  // The set is in the low four bits and the code above it, so {0, 2} becomes 0x20.
  post_event(page, EXIT_TERMINATE, reason.set | reason.code << CODE_SHIFT, detail);
  arch::vmgexit();
  arch::halt_forever();
}

}  // namespace boot
