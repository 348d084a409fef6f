// The records that the firmware of an SEV-SNP guest hands over.
#pragma once

#include "bootparam.h"
#include "efi_tables.h"
#include "x86.h"

namespace boot {

constexpr efi_guid EFI_CC_BLOB_GUID = make_guid("067b1f5f-cf26-44c5-8554-93d777912d42");

constexpr u32 CC_BLOB_MAGIC = fourcc("AMDE");

struct [[gnu::packed]] cc_blob_sev_info {
  u32 magic;
  u16 version;
  u16 reserved;
  u64 secrets_phys;
  u32 secrets_len;
  u32 rsvd1;
  u64 cpuid_phys;
  u32 cpuid_len;
  u32 rsvd2;
};
static_assert(sizeof(cc_blob_sev_info) == 40);

// A SETUP_DATA_CC_BLOB node.
struct [[gnu::packed]] cc_setup_data {
  setup_data header;
  u32 cc_blob_address;
};
static_assert(sizeof(cc_setup_data) == 20);

struct [[gnu::packed]] snp_cpuid_fn {
  u32 eax_in;
  u32 ecx_in;
  u64 xcr0_in;
  u64 xss_in;
  u32 eax, ebx, ecx, edx;
  u64 __reserved;
};
static_assert(sizeof(snp_cpuid_fn) == 48);

// CPUID answers that the security processor has checked, and that the hypervisor cannot change.
struct [[gnu::packed]] snp_cpuid_table {
  u32 count;
  u32 __reserved1;
  u64 __reserved2;
  snp_cpuid_fn fn[64];

  snp_cpuid_fn* begin() { return fn; }
  snp_cpuid_fn* end() { return fn + count; }
};
static_assert(sizeof(snp_cpuid_table) == 3088);

struct [[gnu::packed]] snp_secrets_page {
  u8 unused1[0x148];
  u64 svsm_size;
  u64 svsm_caa;
  u32 unused2;
  u8 svsm_guest_vmpl;
  u8 unused3[0xea3];
};
static_assert(offsetof(snp_secrets_page, svsm_guest_vmpl) == 0x15c);
static_assert(sizeof(snp_secrets_page) == PAGE_SIZE);

}  // namespace boot
