// Requests to the hypervisor that fit into the GHCB MSR, the one that ends the guest among them.
#pragma once

#include "types.h"

namespace boot {

constexpr u32 MSR_GHCB = 0xc0010130;

// Requests and answers have their code in bits 0-11 and their data above it.
constexpr unsigned MSR_DATA_SHIFT = 12;

enum msr_code : u64 {
  MSR_SEV_INFO_ANSWER = 0x001,
  MSR_SEV_INFO_REQUEST = 0x002,
  MSR_CPUID_REQUEST = 0x004,
  MSR_CPUID_ANSWER = 0x005,
  MSR_REGISTER_GHCB_REQUEST = 0x012,
  MSR_REGISTER_GHCB_ANSWER = 0x013,
  MSR_PAGE_STATE_REQUEST = 0x014,
  MSR_PAGE_STATE_ANSWER = 0x015,
  MSR_RUN_VMPL_REQUEST = 0x016,
  MSR_RUN_VMPL_ANSWER = 0x017,
  MSR_FEATURES_REQUEST = 0x080,
  MSR_FEATURES_ANSWER = 0x081,
  MSR_TERMINATE_REQUEST = 0x100,
};

constexpr bool has_code(u64 answer, msr_code code) { return (answer & (bit(MSR_DATA_SHIFT) - 1)) == code; }

// For the answers that have an error number in their high half.
constexpr bool reports_success(u64 answer, msr_code code) {
  return has_code(answer, code) && high32(answer) == 0;
}

// Returns the answer, which also stays in the MSR.
[[nodiscard]] u64 ghcb_msr_exchange(u64 request);

struct termination_reason {
  u8 set;  // 0 is the GHCB standard's, 1 our own
  u8 code;
};

constexpr termination_reason TERMINATE_GENERAL{0, 0};
constexpr termination_reason TERMINATE_PROTOCOL_UNSUPPORTED{0, 1};
constexpr termination_reason TERMINATE_SNP_UNSUPPORTED{0, 2};
constexpr termination_reason TERMINATE_GHCB_REGISTRATION{1, 0};
constexpr termination_reason TERMINATE_PAGE_STATE{1, 1};
constexpr termination_reason TERMINATE_VALIDATION{1, 2};
constexpr termination_reason TERMINATE_NOT_VMPL0{1, 3};
constexpr termination_reason TERMINATE_CPUID_PAGE{1, 4};
constexpr termination_reason TERMINATE_CPUID_REQUEST{1, 5};
constexpr termination_reason TERMINATE_SECRETS_PAGE{1, 6};
constexpr termination_reason TERMINATE_NO_SVSM{1, 7};
constexpr termination_reason TERMINATE_SVSM_VMPL0{1, 8};
constexpr termination_reason TERMINATE_SVSM_CALLING_AREA{1, 9};

[[noreturn]] void sev_es_terminate(unsigned set, unsigned reason);
[[noreturn]] inline void sev_es_terminate(termination_reason reason) {
  sev_es_terminate(reason.set, reason.code);
}

}  // namespace boot
