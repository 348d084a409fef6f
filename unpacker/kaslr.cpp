// Choosing the kernel's physical and virtual load addresses at random.
#include "unpacker/kaslr.h"

#include "boot/paging_levels.h"
#include "efistub/soft_reserve.h"
#include "image_format.h"
#include "unpacker/acpi.h"
#include "unpacker/console.h"
#include "unpacker/efi_lookup.h"
#include "unpacker/memory_options.h"
#include "unpacker/params.h"
#include "unpacker/random.h"
#include "unpacker/runtime/string.h"

namespace boot {
namespace {

// However high the image was loaded, memory from here up is a candidate.
constexpr u64 HIGHEST_MINIMUM = 512 * MIB;
constexpr unsigned MAX_SLOT_AREAS = 100;

enum avoided : unsigned { AVOID_IMAGE, AVOID_RAMDISK, AVOID_CMDLINE, AVOID_BOOT_PARAMS, AVOID_FIRST_MEMMAP };

// The load addresses addr, addr + 2 MiB, and so on: num of them.
struct slot_area {
  u64 addr;
  u64 num;
};

memory_options options;
memory_range avoid_list[AVOID_FIRST_MEMMAP + MAX_MEMMAP_RANGES];
unsigned immovable_range_count;

slot_area slot_areas[MAX_SLOT_AREAS];
u32 slot_area_count;
u64 total_slots;

// Addresses from the command line and the memory map can lie anywhere, and must not wrap round to 0.
u64 saturating_align_up(u64 address, u64 alignment) {
  return address > U64_MAX - (alignment - 1) ? U64_MAX : align_up(address, alignment);
}

bool slot_areas_full() { return slot_area_count == MAX_SLOT_AREAS; }

void collect_constraints(const boot_params& bp, u64 input, u64 output) {
  const auto* cmdline = pointer_to<const char>(get_cmd_line_ptr());
  avoid_list[AVOID_IMAGE] = {input, output + bp.hdr.init_size - input};
  avoid_list[AVOID_RAMDISK] = ramdisk_range(bp);
  if (cmdline != nullptr)
    avoid_list[AVOID_CMDLINE] = {address_of(cmdline), strnlen(cmdline, CMDLINE_MAX_LENGTH) + 1};
  avoid_list[AVOID_BOOT_PARAMS] = {address_of(&bp), sizeof bp};

  options =
      parse_memory_options(cmdline, five_level_paging != 0 ? MEMORY_LIMIT_5_LEVELS : MEMORY_LIMIT_4_LEVELS);
  for (unsigned i = 0; i < options.memmap_range_count; i++)
    avoid_list[AVOID_FIRST_MEMMAP + i] = options.memmap_ranges[i];
  immovable_range_count = srat_collect_fixed_memory();
}

// Of the avoided ranges that overlap `region`, the one that starts lowest; empty if there is none.
memory_range lowest_obstacle(memory_range region) {
  memory_range lowest{U64_MAX, 0};
  const auto consider = [&](memory_range range) {
    if (range.overlaps(region) && range.start < lowest.start) lowest = range;
  };
  for (const memory_range range : avoid_list) consider(range);
  for (const setup_data& node : setup_data_chain(*active_boot_params)) {
    consider(range_of(node));
    if (node.type != SETUP_DATA_INDIRECT) continue;
    const auto& indirect = data_of<setup_indirect>(node);
    if (indirect.type != SETUP_DATA_INDIRECT) consider({indirect.addr, indirect.len});
  }
  return lowest;
}

bool fits(u64 start, u64 end, u64 image_size) { return start <= end && end - start >= image_size; }

void store_slots(u64 start, u64 end, u64 image_size) {
  if (!fits(start, end, image_size) || slot_areas_full()) return;
  const u64 num = (end - start - image_size) / KERNEL_ALIGNMENT + 1;
  slot_areas[slot_area_count++] = {start, num};
  total_slots += num;
}

// Leaves out the lowest whole 1 GiB pages, as long as "hugepages" wants more of them kept.
void add_slot_area(u64 start, u64 end, u64 image_size) {
  const u64 first = align_up(start, HUGE_PAGE_SIZE);
  const u64 last = align_down(end, HUGE_PAGE_SIZE);
  const u64 kept = first < last ? min((last - first) / HUGE_PAGE_SIZE, options.gb_pages_to_keep) : 0;
  if (kept != 0) {
    options.gb_pages_to_keep -= kept;
    store_slots(start, first, image_size);
    start = first + kept * HUGE_PAGE_SIZE;
  }
  store_slots(start, end, image_size);
}

void scan_region_for_slots(u64 start, u64 end, u64 minimum, u64 image_size) {
  start = max(start, minimum);
  end = min(end, options.memory_limit);
  while (!slot_areas_full()) {
    start = saturating_align_up(start, KERNEL_ALIGNMENT);
    if (!fits(start, end, image_size)) return;
    const memory_range obstacle = lowest_obstacle({start, end - start});
    const u64 free_end = min(obstacle.start, end);
    if (fits(start, free_end, image_size)) add_slot_area(start, free_end, image_size);
    start = obstacle.end();
  }
}

// Returns true when no more slots can be stored.
bool process_memory_region(memory_range region, u64 minimum, u64 image_size) {
  if (immovable_range_count == 0) scan_region_for_slots(region.start, region.end(), minimum, image_size);
  for (unsigned i = 0; i < immovable_range_count && !slot_areas_full(); i++) {
    const memory_range fixed = immovable_ranges[i];
    if (fixed.overlaps(region))
      scan_region_for_slots(max(region.start, fixed.start), min(region.end(), fixed.end()), minimum,
                            image_size);
  }
  return slot_areas_full();
}

void collect_efi_slots(const efi_memory_map& map, u64 minimum, u64 image_size) {
  bool mirror_only = false;
  for (const efi_memory_descriptor& memory : map)
    mirror_only |= (memory.attribute & EFI_MEMORY_MORE_RELIABLE) != 0;

  for (const efi_memory_descriptor& memory : map) {
    if (memory.type != efi_memory_type::conventional && memory.type != efi_memory_type::unaccepted) continue;
    if (is_soft_reserved(memory)) continue;
    if (mirror_only && (memory.attribute & EFI_MEMORY_MORE_RELIABLE) == 0) continue;
    if (process_memory_region(range_of(memory), minimum, image_size)) return;
  }
}

void collect_e820_slots(const boot_params& bp, u64 minimum, u64 image_size) {
  for (unsigned i = 0; i < e820_count(bp); i++) {
    const boot_e820_entry& entry = bp.e820_table[i];
    if (entry.type == E820_TYPE_RAM && process_memory_region({entry.addr, entry.size}, minimum, image_size))
      return;
  }
}

// 0 when there is no slot.
u64 draw_slot() {
  if (total_slots == 0) return 0;
  u64 slot = kaslr_get_random_long("Physical") % total_slots;
  for (u32 i = 0; i < slot_area_count; i++) {
    if (slot < slot_areas[i].num) return slot_areas[i].addr + slot * KERNEL_ALIGNMENT;
    slot -= slot_areas[i].num;
  }
  return 0;
}

// 0 when there is no suitable place.
u64 choose_physical_address(const boot_params& bp, u64 minimum, u64 image_size) {
  if (!fits(minimum, options.memory_limit, image_size) || options.memmap_overflow) return 0;
  if (efi_loader_kind(bp) != efi_kind::none)
    collect_efi_slots(efi_memory_map(bp.efi_info), minimum, image_size);
  else
    collect_e820_slots(bp, minimum, image_size);

  const u64 address = draw_slot();
  if (address >= minimum && fits(address, options.memory_limit, image_size)) return address;
  print_warning("Invalid physical address chosen!\n");
  return 0;
}

u64 choose_virtual_address(u64 image_size) {
  const u64 choices = (KERNEL_MAX_SIZE - image_size) / KERNEL_ALIGNMENT + 1;
  return KERNEL_LINK_ADDRESS + kaslr_get_random_long("Virtual") % choices * KERNEL_ALIGNMENT;
}

}  // namespace

void choose_load_addresses(u64 input, u64& output, u64 size, u64& virt) {
  if (boot_cmdline_flag_lookup("nokaslr") > 0) {
    print_warning("KASLR disabled: 'nokaslr' on cmdline.");
    return;
  }
  boot_params& bp = *active_boot_params;
  bp.hdr.loadflags |= LOADFLAGS_RANDOMIZED;
  collect_constraints(bp, input, output);

  const u64 minimum = align_up(min(output, HIGHEST_MINIMUM), KERNEL_ALIGNMENT);
  if (const u64 address = choose_physical_address(bp, minimum, size); address != 0)
    output = address;
  else
    print_warning("Physical KASLR disabled: no suitable memory region!");
  virt = choose_virtual_address(size);
}

}  // namespace boot
