// A test loader that QEMU starts as a Multiboot program. It enters the image (the first module) at its 32-bit
// or 64-bit entry with a block of its own; a second module is the RAM disk. Its command line is
//
//   NAME [OPTION=NUMBER...] -- THE KERNEL'S COMMAND LINE
//
//   entry=32|64     levels=4|5 (the paging depth at the 64-bit entry)     address=A (where the image goes)
//   sentinel=1      copy the file's whole first sector into a block full of rubbish
//   trim=1          end the memory map with its last usable entry
//   top=A           end usable memory at A, cutting the entry across it and leaving out those above
//   align=A         put A into the block's `kernel_alignment` in place of the image's own value
//   init_size=N     and N into its `init_size`, as an image with a kernel that large would have it
//   rubbish=N       fill N bytes behind the loaded part with rubbish (by default up to 1 MiB of `init_size`)
//   node=A          add a `setup_data` node at A, which the page tables for the 64-bit entry leave out
//   next=B          and a second one at B, after it, which they leave out too
//   entries=N       cut the usable memory above 1 MiB into adjacent entries of 64 KiB, the last one with the
//                   rest, so that the map has N of them
//   piece=S         make those entries S bytes long
//   split=A         cut the usable entry that holds A in two there, and put the upper one first
//   extension=E     put the entries past the 128th into a `setup_data` node at E, the last of the chain,
//                   which the page tables for the 64-bit entry leave out
//
// Either entry gets rubbish in whatever the image may not take from a loader: selectors of the loader's own
// GDT, flags with interrupts enabled (every line masked), copying downwards and alignment checks, and in the
// registers' upper halves, which the 32-bit entry gets from long mode.
#include "bootparam.h"
#include "unpacker/runtime/arguments.h"
#include "unpacker/runtime/number.h"
#include "unpacker/runtime/string.h"
#include "x86.h"

namespace boot {

struct multiboot_module {
  u8 *start, *end;
  u32 unused[2];
};

struct [[gnu::packed]] multiboot_memory {
  u32 size;  // of the rest
  boot_e820_entry entry;
};

struct multiboot_info {
  u32 unused1[4];
  char* cmdline;
  u32 module_count;
  multiboot_module* modules;
  u32 unused2[4];
  u32 memory_map_length;
  u8* memory_map;
};

struct jump64 {
  u64 copy_from, copy_to, copy_size;
  u64 entry, params;
};

extern "C" [[noreturn]] void enter32(u32 top_table, u32 entry, u32 params);
extern "C" [[noreturn]] void enter64(u32 top_table, u32 cr4, const jump64* jump);

namespace {

constexpr u8 RUBBISH = 0xa5;
constexpr u32 ENTRY64_OFFSET = 0x200;
constexpr u64 LOW_BLOCK = 0x80000;
constexpr unsigned MAPPED_GIB = 8;

struct options {
  u64 entry = 64, levels = 4, address = MIB, sentinel = 0, trim = 0, node = 0, next = 0, align = 0,
      rubbish = ~0ULL, top = ~0ULL, entries = 0, piece = 64 * KIB, split = 0, extension = 0, init_size = 0;
  const char* cmdline = "";
};

struct handed_over {
  boot_params params;
  char cmdline[PAGE_SIZE];
};

using table = u64[TABLE_ENTRIES];
alignas(PAGE_SIZE) table level5, level4, level3, level2[MAPPED_GIB];

options parse_options(char* rest) {
  options chosen;
  for (char *name, *value; *rest != '\0';) {
    rest = next_arg(rest, &name, &value);
    if (strcmp(name, "--") == 0) break;
    const u64 number = value != nullptr ? memparse(value, nullptr) : 0;
    if (strcmp(name, "entry") == 0) chosen.entry = number;
    if (strcmp(name, "levels") == 0) chosen.levels = number;
    if (strcmp(name, "address") == 0) chosen.address = number;
    if (strcmp(name, "sentinel") == 0) chosen.sentinel = number;
    if (strcmp(name, "trim") == 0) chosen.trim = number;
    if (strcmp(name, "node") == 0) chosen.node = number;
    if (strcmp(name, "next") == 0) chosen.next = number;
    if (strcmp(name, "align") == 0) chosen.align = number;
    if (strcmp(name, "init_size") == 0) chosen.init_size = number;
    if (strcmp(name, "rubbish") == 0) chosen.rubbish = number;
    if (strcmp(name, "top") == 0) chosen.top = number;
    if (strcmp(name, "entries") == 0) chosen.entries = number;
    if (strcmp(name, "piece") == 0) chosen.piece = number;
    if (strcmp(name, "split") == 0) chosen.split = number;
    if (strcmp(name, "extension") == 0) chosen.extension = number;
  }
  chosen.cmdline = rest;
  return chosen;
}

// The entries in order, the 128 of the table first, then those of the extension node.
class memory_map {
 public:
  memory_map(boot_params& bp, const options& chosen) : bp_{bp}, extension_{chosen.extension} {}

  void add(const boot_e820_entry& entry) {
    if (count_ < E820_TABLE_ENTRIES)
      bp_.e820_table[count_] = entry;
    else if (extension_ != 0)
      pointer_to<boot_e820_entry>(extension_ + sizeof(setup_data))[count_ - E820_TABLE_ENTRIES] = entry;
    else
      asm volatile("ud2");  // they have nowhere to go
    count_++;
  }
  // Cut into `pieces` entries of `piece` bytes, the last one with the rest.
  void add(const boot_e820_entry& entry, u64 pieces, u64 piece) {
    u64 at = entry.addr;
    for (; pieces > 1 && at + piece < entry.addr + entry.size; pieces--, at += piece)
      add({at, piece, entry.type});
    add({at, entry.addr + entry.size - at, entry.type});
  }
  void drop_last() { count_--; }
  [[nodiscard]] u32 count() const { return count_; }
  [[nodiscard]] const boot_e820_entry& last() const {
    return count_ <= E820_TABLE_ENTRIES
               ? bp_.e820_table[count_ - 1]
               : pointer_to<boot_e820_entry>(extension_ +
                                             sizeof(setup_data))[count_ - 1 - E820_TABLE_ENTRIES];
  }

  // Links the extension node in after the rest of the chain, when there are entries for it.
  void finish() {
    bp_.e820_entries = min<u32>(count_, E820_TABLE_ENTRIES);
    if (count_ <= E820_TABLE_ENTRIES) return;
    const u32 len = (count_ - E820_TABLE_ENTRIES) * sizeof(boot_e820_entry);
    *pointer_to<setup_data>(extension_) = {0, SETUP_DATA_E820_EXTENSION, len};
    if (bp_.hdr.setup_data == 0) {
      bp_.hdr.setup_data = extension_;
      return;
    }
    auto* node = pointer_to<setup_data>(bp_.hdr.setup_data);
    while (node->next != 0) node = pointer_to<setup_data>(node->next);
    node->next = extension_;
  }

 private:
  boot_params& bp_;
  u64 extension_;
  u32 count_ = 0;
};

bool holds(const boot_e820_entry& entry, u64 address) {
  return entry.type == E820_TYPE_RAM && entry.addr < address && address < entry.addr + entry.size;
}

void describe_machine(boot_params& bp, const multiboot_info& info, const options& chosen) {
  bp.screen_info = {.orig_video_mode = 3, .orig_video_cols = 80, .orig_video_lines = 25};
  bp.efi_info = {};
  u32 given = 0;
  for (u32 offset = 0; offset < info.memory_map_length; given++)
    offset += sizeof(u32) + reinterpret_cast<multiboot_memory*>(info.memory_map + offset)->size;

  memory_map map(bp, chosen);
  for (u32 offset = 0; offset < info.memory_map_length;) {
    const auto& memory = *reinterpret_cast<multiboot_memory*>(info.memory_map + offset);
    offset += sizeof memory.size + memory.size;
    boot_e820_entry entry = memory.entry;
    if (entry.type == E820_TYPE_RAM && entry.addr >= chosen.top) continue;
    if (entry.type == E820_TYPE_RAM) entry.size = min(entry.size, chosen.top - entry.addr);
    const bool usable_above_1_mib = entry.type == E820_TYPE_RAM && entry.addr >= MIB;
    if (usable_above_1_mib && chosen.entries > given) {
      map.add(entry, chosen.entries - given + 1, chosen.piece);
      given = chosen.entries;  // the first such entry takes them all
    } else if (holds(entry, chosen.split)) {
      map.add({chosen.split, entry.addr + entry.size - chosen.split, entry.type});
      map.add({entry.addr, chosen.split - entry.addr, entry.type});
    } else {
      map.add(entry);
    }
  }
  while (chosen.trim != 0 && map.count() != 0 && map.last().type != E820_TYPE_RAM) map.drop_last();
  map.finish();
}

// `address` is where `block` will lie when the image is entered.
void fill_block(handed_over& block, u64 address, const options& chosen, const multiboot_info& info) {
  boot_params& bp = block.params;
  const u8* file = info.modules[0].start;
  memset(&bp, chosen.sentinel != 0 ? RUBBISH : 0, sizeof bp);
  if (chosen.sentinel != 0) memmove(&bp, file, SETUP_HEADER_OFFSET);
  bp.hdr = load<setup_header>(file + SETUP_HEADER_OFFSET);
  bp.hdr.type_of_loader = 0xff;
  if (chosen.align != 0) bp.hdr.kernel_alignment = chosen.align;
  if (chosen.init_size != 0) bp.hdr.init_size = chosen.init_size;

  memmove(block.cmdline, chosen.cmdline, strlen(chosen.cmdline) + 1);
  const u64 cmdline = address + offsetof(handed_over, cmdline);
  bp.hdr.cmd_line_ptr = low32(cmdline);
  bp.ext_cmd_line_ptr = chosen.sentinel != 0 ? 0x00a5a5a5 : high32(cmdline);
  if (info.module_count > 1) {
    bp.hdr.ramdisk_image = address_of(info.modules[1].start);
    bp.hdr.ramdisk_size = info.modules[1].end - info.modules[1].start;
  }
  if (chosen.node != 0) {
    *pointer_to<setup_data>(chosen.node) = {chosen.next, setup_data_type{9}, 32};
    bp.hdr.setup_data = chosen.node;
    if (chosen.next != 0) *pointer_to<setup_data>(chosen.next) = {0, setup_data_type{9}, 64};
  }
  describe_machine(bp, info, chosen);
}

u32 build_page_tables(const options& chosen) {
  constexpr u64 FLAGS = PAGE_PRESENT | PAGE_WRITABLE;
  for (u64 page = 0; page < MAPPED_GIB * GIB; page += LARGE_PAGE_SIZE) {
    const auto holds = [&](u64 node) { return node != 0 && align_down(node, LARGE_PAGE_SIZE) == page; };
    const bool holds_node = holds(chosen.node) || holds(chosen.next) || holds(chosen.extension);
    if (!holds_node) level2[page / GIB][page % GIB / LARGE_PAGE_SIZE] = page | FLAGS | PAGE_LARGE;
    level3[page / GIB] = address_of(level2[page / GIB]) | FLAGS;
  }
  level4[0] = address_of(level3) | FLAGS;
  level5[0] = address_of(level4) | FLAGS;
  return address_of(chosen.levels == 5 ? level5 : level4);
}

}  // namespace

// What is handed over lies directly below the protected-mode part, where there is memory there, and rubbish
// lies behind it, where the image has its zero-initialised data. For a place above 4 GiB all that is first
// put together lower down.
extern "C" [[noreturn]] void loader_main(const multiboot_info& info) {
  const options chosen = parse_options(info.cmdline);
  const u8* file = info.modules[0].start;
  const auto header = load<setup_header>(file + SETUP_HEADER_OFFSET);
  const u32 loaded_size = header.syssize * 16;
  const u32 rubbish_size =
      chosen.rubbish != ~0ULL ? chosen.rubbish : min<u32>(header.init_size - loaded_size, MIB);

  const bool high = chosen.address >= 4 * GIB;
  u8* part = pointer_to<u8>(high ? 2 * MIB : chosen.address);
  // Right below 1 MiB and right below 4 GiB there is none, so the block goes low.
  const u64 below = chosen.address - sizeof(handed_over);
  const bool block_below = chosen.address != MIB && high == (below >= 4 * GIB);
  const u64 block_address = block_below ? below : LOW_BLOCK;
  auto* block =
      block_below && high ? reinterpret_cast<handed_over*>(part) - 1 : pointer_to<handed_over>(block_address);
  fill_block(*block, block_address, chosen, info);
  memmove(part, file + protected_mode_offset(header), loaded_size);
  memset(part + loaded_size, RUBBISH, rubbish_size);

  if (chosen.entry == 32) enter32(build_page_tables({.levels = 4}), chosen.address, block_address);
  const u64 moved = block_below ? sizeof *block : 0;
  const jump64 jump{address_of(part) - moved, chosen.address - moved,
                    high ? moved + loaded_size + rubbish_size : 0, chosen.address + ENTRY64_OFFSET,
                    block_address};
  enter64(build_page_tables(chosen), CR4_PAE | (chosen.levels == 5 ? CR4_LA57 : 0), &jump);
}

}  // namespace boot
