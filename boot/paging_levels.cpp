// The choice between 4-level and 5-level paging, made before the self-relocation.
#include "boot/paging_levels.h"

#include "arch/cpu.h"
#include "unpacker/bios_data.h"
#include "unpacker/efi_lookup.h"
#include "unpacker/identity_map.h"
#include "unpacker/memcpy.h"
#include "unpacker/params.h"

extern "C" const boot::u8 paging_switch_trampoline[];
extern "C" const boot::u8 trampoline_jump_offset[2];  // a u16, directly behind the code

namespace boot {
namespace {

constexpr u32 CPUID_7_ECX_LA57 = bit(16);

// One page for the new top-level table, then one for the code.
constexpr u32 TRAMPOLINE_AREA_SIZE = 2 * PAGE_SIZE;
constexpr u32 LOWEST_LIMIT = 0x20000;
constexpr u32 HIGHEST_LIMIT = 0x9f000;

EARLY_DATA u64 paging_trampoline;
u8 trampoline_save_area[TRAMPOLINE_AREA_SIZE];

// Where the firmware's share of conventional memory begins. UEFI has no BIOS data area to ask.
u32 low_memory_limit(const boot_params& bp) {
  if (efi_loader_kind(bp) != efi_kind::none) return HIGHEST_LIMIT;
  // An implausible size from the BIOS gives way to the highest limit, and a plausible EBDA below
  // that lowers it. With a size of 0 and an EBDA at 0x9e800 the result is 0x9e000.
  u32 limit = bios_base_memory_size();
  if (limit < LOWEST_LIMIT || limit > HIGHEST_LIMIT) limit = HIGHEST_LIMIT;
  if (const u32 ebda = bios_ebda_address(); ebda > LOWEST_LIMIT && ebda < limit) limit = ebda;
  return align_down(limit, PAGE_SIZE);
}

// Walks the memory map from its end and takes the top of the first RAM entry with room below the
// limit. For RAM from 0 to 0x9fc00 and a limit of 0x9f000 the area starts at 0x9d000. If no entry
// fits, it lies directly below the limit, whatever the map says.
u32 choose_trampoline_area(const boot_params& bp) {
  const u64 limit = low_memory_limit(bp);
  for (unsigned i = e820_count(bp); i-- != 0;) {
    const boot_e820_entry& entry = bp.e820_table[i];
    if (entry.type != E820_TYPE_RAM || entry.addr >= limit) continue;
    // The saturating sum keeps an entry with a huge size from wrapping round to a low end.
    const u64 end = align_down(min(saturating_add(entry.addr, entry.size), limit), PAGE_SIZE);
    if (entry.addr + TRAMPOLINE_AREA_SIZE <= end) return end - TRAMPOLINE_AREA_SIZE;
  }
  return limit - TRAMPOLINE_AREA_SIZE;
}

// The area is only borrowed: the loader may keep the command line or the block itself there.
void switch_paging_depth(u32 place, void* top_page) {
  u8* area = arch::low_memory(place);
  memcpy(trampoline_save_area, area, TRAMPOLINE_AREA_SIZE);
  memset(area, 0, TRAMPOLINE_AREA_SIZE);

  install_trampoline(area + PAGE_SIZE, place + PAGE_SIZE);
  // Going up, the new top table gets one entry that points to the current tables. Going down, the
  // fourth-level table in use is copied. The processor refuses a change of CR4.LA57 in long mode,
  // hence the detour through the trampoline.
  if (five_level_paging != 0)
    build_fifth_level(reinterpret_cast<u64*>(area), arch::read_cr3());
  else
    memcpy(area, first_fourth_level_table(), PAGE_SIZE);
  arch::call_trampoline(place + PAGE_SIZE, place);

  // CR3 still points into the borrowed area. The table must move to `top_page` and CR3 must follow
  // before the old contents return, or the processor would walk the loader's data as page tables.
  memcpy(top_page, area, PAGE_SIZE);
  arch::write_cr3(address_of(top_page));
  memcpy(area, trampoline_save_area, TRAMPOLINE_AREA_SIZE);
}

}  // namespace

// These three start out describing 4-level paging, and `configure_paging_levels` changes them
// together. A top-level entry spans 2^39 bytes with four levels and 2^48 with five.
EARLY_DATA u32 five_level_paging = 0;
EARLY_DATA u32 pgdir_shift = 39;
EARLY_DATA u32 ptrs_per_p4d = 1;

// Leaf 0 gives the highest basic leaf. It is asked first because a processor without leaf 7 may
// answer with the data of another leaf.
bool cpu_has_five_levels() { return arch::cpuid(0).eax >= 7 && (arch::cpuid(7).ecx & CPUID_7_ECX_LA57) != 0; }

bool five_levels_are_on() { return (arch::read_cr4() & CR4_LA57) != 0; }

size_t install_trampoline(u8* copy, u32 address) {
  const size_t length = address_of(trampoline_jump_offset) - address_of(paging_switch_trampoline);
  memcpy(copy, paging_switch_trampoline, length);
  // The jump's operand is stored relative to the start of the code and becomes absolute in the
  // copy: 0x40 with the code at 0x9e000 gives 0x9e040. The original stays as it is, so it can be
  // installed again elsewhere.
  u8* jump_target = copy + load<u16>(trampoline_jump_offset);
  store<u32>(jump_target, load<u32>(jump_target) + address);
  return length;
}

void build_fifth_level(u64* table, u64 root) {
  memset(table, 0, PAGE_SIZE);
  // Entry 0 covers the lowest 2^48 bytes, so the lower-half addresses of 4-level paging keep their
  // meaning.
  table[0] = root | PAGE_PRESENT | PAGE_WRITABLE | PAGE_USER | PAGE_ACCESSED | PAGE_DIRTY;
}

u64* first_fourth_level_table() { return table_at(table_at(arch::read_cr3())[0]); }

void configure_paging_levels(boot_params* bp, void* top_page) {
  active_boot_params = bp;
  const bool five_wanted = boot_cmdline_flag_lookup("no5lvl") == 0 && cpu_has_five_levels();
  if (five_wanted) {
    five_level_paging = 1;
    pgdir_shift = 48;
    ptrs_per_p4d = TABLE_ENTRIES;
  }
  // The variables above are set even when the loader already left the wanted depth on. Only a
  // mismatch, in either direction, needs the trampoline.
  if (five_wanted == five_levels_are_on()) return;
  paging_trampoline = choose_trampoline_area(*bp);
  switch_paging_depth(paging_trampoline, top_page);
}

}  // namespace boot
