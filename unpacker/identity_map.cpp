// The unpacker's identity page tables.
#include "unpacker/identity_map.h"

#include "arch/cpu.h"
#include "arch/image.h"
#include "boot/paging_levels.h"
#include "coco/sev/page_state.h"
#include "coco/sev/setup.h"
#include "coco/sev/status.h"
#include "unpacker/console.h"
#include "unpacker/params.h"
#include "unpacker/runtime/string.h"

namespace boot {
namespace {

constexpr unsigned P4D_SHIFT = 39;
constexpr unsigned PUD_SHIFT = 30;
constexpr unsigned PMD_SHIFT = 21;
constexpr unsigned PTE_SHIFT = 12;

constexpr u64 TABLE_FLAGS = PAGE_PRESENT | PAGE_WRITABLE | PAGE_ACCESSED | PAGE_DIRTY;
constexpr u64 LARGE_PAGE_FLAGS = TABLE_FLAGS | PAGE_LARGE | PAGE_GLOBAL;

// Laid out as the kernel's record of the same name.
struct x86_mapping_info {
  void* (*alloc_pgt_page)(void* context);
  void (*free_pgt_page)(void* page, void* context);
  void* context;
  u64 page_flag;
  u64 offset;  // virtual address less physical address
  bool direct_gbpages;
  u64 kernpg_flag;
};

// A run of zeroed pages.
struct page_pool {
  u64 base;
  u64 size;
  u64 used;
};

x86_mapping_info mapping_info;
page_pool table_pool;
u64* top_level_table;

void* take_table_page(void* context) {
  auto& pool = *static_cast<page_pool*>(context);
  if (pool.used >= pool.size) return nullptr;
  pool.used += PAGE_SIZE;
  return pointer_to(pool.base + pool.used - PAGE_SIZE);
}

u64& entry_for(u64* table, u64 address, unsigned shift) {
  return table[address >> shift & (TABLE_ENTRIES - 1)];
}

// Where the entry that covers `address` stops, or `end` if that comes first.
u64 step_end(u64 address, u64 end, unsigned shift) { return min(address | (bit(shift) - 1), end - 1) + 1; }

using level_fn = int (*)(const x86_mapping_info& info, u64* table, u64 address, u64 end);

// Has `fill` map the range in the table below `entry`. A new table is linked only once it is filled.
int descend(const x86_mapping_info& info, u64& entry, level_fn fill, u64 address, u64 end) {
  if ((entry & PAGE_PRESENT) != 0) return fill(info, table_at(entry), address, end);
  auto* table = static_cast<u64*>(info.alloc_pgt_page(info.context));
  if (table == nullptr) return -ERR_NO_MEMORY;
  if (const int error = fill(info, table, address, end)) return error;
  entry = address_of(table) | info.kernpg_flag;
  return 0;
}

int descend_each(const x86_mapping_info& info, u64* table, unsigned shift, level_fn fill, u64 address,
                 u64 end) {
  for (u64 next; address < end; address = next) {
    next = step_end(address, end, shift);
    if (const int error = descend(info, entry_for(table, address, shift), fill, address, next)) return error;
  }
  return 0;
}

int ident_pmd_init(const x86_mapping_info& info, u64* pmd, u64 address, u64 end) {
  for (address = align_down(address, LARGE_PAGE_SIZE); address < end; address += LARGE_PAGE_SIZE) {
    u64& entry = entry_for(pmd, address, PMD_SHIFT);
    if ((entry & (PAGE_PRESENT | PAGE_LARGE | PAGE_GLOBAL)) == 0)
      entry = (address - info.offset) | info.page_flag;
  }
  return 0;
}

int ident_pud_init(const x86_mapping_info& info, u64* pud, u64 address, u64 end) {
  for (u64 next; address < end; address = next) {
    next = step_end(address, end, PUD_SHIFT);
    u64& entry = entry_for(pud, address, PUD_SHIFT);
    const bool present = (entry & PAGE_PRESENT) != 0;
    if (present && (entry & PAGE_LARGE) != 0) continue;
    if (!present && info.direct_gbpages && next - address == HUGE_PAGE_SIZE)
      entry = (address - info.offset) | info.page_flag;
    else if (const int error = descend(info, entry, ident_pmd_init, address, next))
      return error;
  }
  return 0;
}

int ident_p4d_init(const x86_mapping_info& info, u64* p4d, u64 address, u64 end) {
  return descend_each(info, p4d, P4D_SHIFT, ident_pud_init, address, end);
}

// With four levels the top-level table is the p4d table.
bool p4d_is_folded() { return ptrs_per_p4d == 1; }

int kernel_ident_mapping_init(const x86_mapping_info& info, u64* pgd, u64 pstart, u64 pend) {
  const u64 start = pstart + info.offset;
  const u64 end = pend + info.offset;
  if (p4d_is_folded()) return ident_p4d_init(info, pgd, start, end);
  return descend_each(info, pgd, pgdir_shift, ident_p4d_init, start, end);
}

u64* p4d_table_for(u64 address) {
  return p4d_is_folded() ? top_level_table : table_at(entry_for(top_level_table, address, pgdir_shift));
}

// The 32-bit entry's tables are ours to extend; a loader's may lie anywhere, even where the kernel will go.
void choose_top_level_table() {
  top_level_table = table_at(arch::read_cr3());
  const bool own_tables = address_of(p4d_table_for(0)) == address_of(page_table_area);
  const u64 in_use = own_tables ? ENTRY32_TABLE_PAGES * PAGE_SIZE : 0;
  table_pool = {address_of(page_table_area) + in_use, sizeof page_table_area - in_use, 0};
  memset(pointer_to(table_pool.base), 0, table_pool.size);
  if (!own_tables) top_level_table = static_cast<u64*>(take_table_page(&table_pool));
}

void map_range(memory_range range) { add_identity_map(range.start, range.end()); }

void flush_tlb() { arch::write_cr3(address_of(top_level_table)); }

bool split_large_page(u64& pmd_entry, u64 address) {
  auto* table = static_cast<u64*>(mapping_info.alloc_pgt_page(mapping_info.context));
  if (table == nullptr) return false;
  const u64 first = align_down(address, LARGE_PAGE_SIZE) | (mapping_info.page_flag & ~PAGE_LARGE);
  for (u64 i = 0; i < TABLE_ENTRIES; i++) table[i] = first + i * PAGE_SIZE;
  pmd_entry = address_of(table) | mapping_info.kernpg_flag;
  flush_tlb();
  return true;
}

}  // namespace

// The linker script puts this after the zero-initialised data: clearing that must spare the live tables.
alignas(PAGE_SIZE)
    [[gnu::section(".bss..page_tables")]] u8 page_table_area[PAGE_TABLE_AREA_PAGES * PAGE_SIZE];

u64 physical_mask = PHYSICAL_ADDRESS_BITS;

u64* table_at(u64 entry) {
  return pointer_to<u64>(align_down(entry & physical_mask & ~sme_me_mask, PAGE_SIZE));
}

void init_identity_maps(boot_params* bp) {
  mapping_info.alloc_pgt_page = take_table_page;
  mapping_info.context = &table_pool;
  mapping_info.page_flag = sme_me_mask | LARGE_PAGE_FLAGS;
  mapping_info.kernpg_flag = sme_me_mask | TABLE_FLAGS;
  physical_mask &= ~sme_me_mask;
  choose_top_level_table();

  active_boot_params = bp;
  map_range(arch::image_memory());
  map_range({address_of(bp), sizeof *bp});
  map_range({get_cmd_line_ptr(), CMDLINE_MAX_LENGTH + 1});
  arch::write_cr3(sev_map_guest_tables(address_of(top_level_table)));

  // Only now: a loader's tables need not map the chain, and a fault can extend none but our own.
  for (const setup_data& node : setup_data_chain(*bp)) map_range(range_of(node));
  snp_check_features();
}

void add_identity_map(u64 start, u64 end) {
  start = align_down(start, LARGE_PAGE_SIZE);
  end = align_up(end, LARGE_PAGE_SIZE);
  if (start < end && kernel_ident_mapping_init(mapping_info, top_level_table, start, end) != 0)
    halt_with_message("Error: kernel_ident_mapping_init() failed\n");
}

int change_page_flags(u64 address, u64 set, u64 clear) {
  arch::touch(address);  // lets the page-fault handler make the mapping that the walk needs
  u64* pud = table_at(entry_for(p4d_table_for(address), address, P4D_SHIFT));
  u64* pmd = table_at(entry_for(pud, address, PUD_SHIFT));
  u64& pmd_entry = entry_for(pmd, address, PMD_SHIFT);
  if ((pmd_entry & PAGE_LARGE) != 0 && !split_large_page(pmd_entry, address)) return -ERR_NO_MEMORY;
  u64& entry = entry_for(table_at(pmd_entry), address, PTE_SHIFT);

  // The caches keep the encrypted and the plain view of a page apart, so the old view must leave them.
  const u64 page = align_down(address, PAGE_SIZE);
  if (((set | clear) & sme_me_mask) != 0) {
    arch::flush_page_from_cache(page);
    if (clear != 0) snp_make_page_shared(page);
  }
  entry = (entry | set) & ~clear;
  flush_tlb();
  // Validation goes through the encrypted mapping, so that must be in force by now.
  if ((set & sme_me_mask) != 0) snp_make_page_private(page);
  return 0;
}

int mark_page_decrypted(u64 address) { return change_page_flags(address, 0, sme_me_mask); }

int mark_page_encrypted(u64 address) { return change_page_flags(address, sme_me_mask, 0); }

int mark_page_not_present(u64 address) { return change_page_flags(address, 0, PAGE_PRESENT); }

}  // namespace boot
