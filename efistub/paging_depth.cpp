// Entering the kernel with the paging depth that it should have.
#include "efistub/paging_depth.h"

#include "arch/cpu.h"
#include "boot/paging_levels.h"
#include "efistub/executable.h"
#include "efistub/firmware/services.h"
#include "efistub/options.h"
#include "unpacker/identity_map.h"
#include "unpacker/memcpy.h"

namespace boot {
namespace {

constexpr u8 NOP = 0x90;

// The trampoline's two code segments. They are marked as accessed, because this table is read-only.
constexpr u64 paging_switch_gdt[] = {0, 0x00cf9b000000ffff, 0x00af9b000000ffff};

// One page for the code, then one for a top-level table. 0 when no switch is possible.
u64 paging_trampoline_page;

u64* five_level_top(u64* spare) {
  build_fifth_level(spare, address_of(table_at(arch::read_cr3())));
  return spare;
}

// The trampoline loads CR3 in 32-bit mode.
u64* four_level_top(u64* spare) {
  u64* table = first_fourth_level_table();
  return address_of(table) <= U32_MAX ? table : static_cast<u64*>(memcpy(spare, table, PAGE_SIZE));
}

}  // namespace

efi_status efi_setup_5level_paging() {
  if (in_mixed_mode() || !cpu_has_five_levels()) return EFI_SUCCESS;
  if (const efi_status status = alloc_pages_below(2 * PAGE_SIZE, paging_trampoline_page, U32_MAX))
    return status;

  u8* code = pointer_to<u8>(paging_trampoline_page);
  const size_t length = install_trampoline(code, low32(paging_trampoline_page));
  memset(code + length, NOP, PAGE_SIZE - length);
  efi_make_range_executable(paging_trampoline_page, PAGE_SIZE);
  return EFI_SUCCESS;
}

void efi_toggle_paging_depth() {
  const bool five_wanted = !stub_opt_no5lvl;
  if (paging_trampoline_page == 0 || five_wanted == five_levels_are_on()) return;

  u64* spare = pointer_to<u64>(paging_trampoline_page + PAGE_SIZE);
  const u64* top = five_wanted ? five_level_top(spare) : four_level_top(spare);
  arch::load_gdt({sizeof paging_switch_gdt - 1, address_of(paging_switch_gdt)});
  arch::call_trampoline(paging_trampoline_page, address_of(top));
}

}  // namespace boot
