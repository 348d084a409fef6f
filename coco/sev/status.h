// What kind of SEV guest this is. Everything here stays 0 on any other machine.
#pragma once

#include "types.h"

namespace boot {

// The bits of the SEV_STATUS MSR that name the kind of guest; the others are features.
constexpr u64 SEV_ENABLED = bit(0);
constexpr u64 SEV_ES_ENABLED = bit(1);
constexpr u64 SEV_SNP_ACTIVE = bit(2);

constexpr u32 MSR_SEV_STATUS = 0xc0010131;
constexpr u32 ENCRYPTED_MEMORY_EAX_SEV = bit(1);

// The encryption bit of a page-table entry.
extern "C" u64 sme_me_mask;

// SEV_STATUS, once `sev_guest_setup` has run.
extern "C" u64 sev_status;

inline bool sev_es_is_active() { return (sev_status & SEV_ES_ENABLED) != 0; }
inline bool snp_is_active() { return (sev_status & SEV_SNP_ACTIVE) != 0; }

bool cpuid_reports_sev();

// SEV_STATUS straight from the processor, or 0 where there is no such register.
u64 sev_read_status();

// The features in `status` that an SEV-SNP guest would have to take part in, and that this image cannot.
u64 snp_unsupported_features(u64 status);

}  // namespace boot
