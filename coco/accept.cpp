// Accepting memory: the table of what is still unaccepted, and the choice of the platform.
#include "coco/accept.h"

#include "coco/bitmap.h"
#include "coco/sev/page_state.h"
#include "coco/sev/status.h"
#include "coco/sev/under_firmware.h"
#include "coco/tdx/tdx.h"
#include "unpacker/console.h"
#include "unpacker/efi_lookup.h"
#include "unpacker/params.h"

namespace boot {
namespace {

// A separate flag tells "not asked yet" from "asked, and not TDX", so the CPUID probe runs once in
// either case.
bool tdx_probe_done;
bool tdx_guest_cached;

bool is_tdx_guest() {
  if (!tdx_probe_done) tdx_guest_cached = cpuid_has_tdx_signature();
  tdx_probe_done = true;
  return tdx_guest_cached;
}

}  // namespace

efi_unaccepted_memory* unaccepted_table;

// False means that there is no table to work from, and the pointer stays as it was. A table of
// unknown version halts instead, since its layout could not be relied on. `active_boot_params`
// must be set before.
bool unaccepted_table_init() {
  const boot_params& bp = *active_boot_params;
  if (efi_loader_kind(bp) == efi_kind::none) return false;
  u64 tables;
  u32 count;
  if (efi_config_table_locate(bp, tables, count) != 0) {
    print_warning("EFI config table not found.");
    return false;
  }
  auto* table =
      pointer_to<efi_unaccepted_memory>(efi_config_table_find(bp, tables, count, EFI_UNACCEPTED_MEMORY_GUID));
  if (table == nullptr) return false;
  if (table->version != EFI_UNACCEPTED_MEMORY_VERSION)
    halt_with_message("Unknown version of unaccepted memory table\n");
  unaccepted_table = table;
  return true;
}

void accept_memory(u64 start, u64 end) {
  if (unaccepted_table == nullptr || unaccepted_table->phys_base > end) return;
  const u64 base = unaccepted_table->phys_base;
  const u64 unit = unaccepted_table->unit_size;
  const u64 limit = min(end - base, unaccepted_table->coverage());
  // An `end` equal to the base gets this far. Without this return the `limit - 1` below would
  // wrap.
  if (limit == 0) return;

  u8* bitmap = unaccepted_table->bitmap();
  // Rounds up to whole units. With a base of 0, units of 0x200000 and the range 0x300000 to
  // 0x500000, nbits is 3 and first is 1, so marked units are accepted from 0x200000 to 0x600000,
  // more than was asked for.
  const u64 nbits = (limit - 1) / unit + 1;
  u64 first = (max(start, base) - base) / unit;
  while ((first = _find_next_bit(bitmap, nbits, first)) < nbits) {
    const u64 past = _find_next_zero_bit(bitmap, nbits, first + 1);
    // The marks go only after the call has returned, so a cleared bit stands for memory that
    // really was accepted.
    platform_accept_range(base + first * unit, base + past * unit);
    __bitmap_clear(bitmap, first, past - first);
    // Bit `past` is known to be clear or is the end, so the search resumes behind it.
    first = past + 1;
  }
}

// The caller clears its marks as soon as this returns, so a failure must halt here. Where both SNP
// conditions hold, the path under the firmware wins.
void platform_accept_range(u64 start, u64 end) {
  if (is_tdx_guest()) {
    if (!tdx_accept_memory(start, end)) halt_with_format("TDX: Failed to accept memory\n");
  } else if (snp_runs_under_firmware()) {
    snp_accept_under_firmware(start, end);
  } else if (snp_is_active()) {
    snp_accept_memory(start, end);
  } else {
    halt_with_message("Cannot accept memory: unknown platform\n");
  }
}

}  // namespace boot
