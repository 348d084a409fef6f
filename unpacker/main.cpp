// The unpacker's main routine.
#include "unpacker/main.h"

#include "arch/image.h"
#include "coco/accept.h"
#include "coco/sev/status.h"
#include "coco/tdx/tdx.h"
#include "unpacker/acpi.h"
#include "unpacker/console.h"
#include "unpacker/heap.h"
#include "unpacker/idt.h"
#include "unpacker/kaslr.h"
#include "unpacker/params.h"
#include "unpacker/runtime/room.h"
#include "unpacker/unpack.h"

namespace boot {
namespace {

void adopt_boot_params(boot_params& bp) {
  bp.hdr.loadflags &= ~LOADFLAGS_RANDOMIZED;
  active_boot_params = &bp;
  if (boot_cmdline_flag_lookup("mem_encrypt=on") > boot_cmdline_flag_lookup("mem_encrypt=off"))
    bp.hdr.xloadflags |= XLOADFLAGS_MEM_ENCRYPT;
  if (bp.sentinel != 0) sanitize_boot_params(bp);
}

void start_consoles(const boot_params& bp) {
  vga_console_setup(bp.screen_info);
  port_io_ops.install_defaults();
  tdx_detect_early();
  if (sev_es_is_active()) vga_console_disable();  // the #VC handler does not emulate video memory
  serial_console_setup();
}

void check_load_addresses(u64 output, u64 virt, u64 size) {
  if (!is_aligned(output, KERNEL_ALIGNMENT))
    halt_with_message("Destination physical address inappropriately aligned");
  if (!is_aligned(virt, KERNEL_ALIGNMENT))
    halt_with_message("Destination virtual address inappropriately aligned");
  if (boot_heap_address() >= MEMORY_LIMIT_4_LEVELS) halt_with_message("Destination address too large");
  if (virt + size > KERNEL_MAP_SIZE)
    halt_with_message("Destination virtual address is beyond the kernel mapping area");
}

}  // namespace

// Set by the 32-bit entry, whose map of the first 4 GiB is then in force. A 64-bit loader's tables need map
// no more than the image, the block and the output region, and nothing here could handle a page fault.
extern "C" {
EARLY_DATA u8 first_map_in_use = 0;
}
constexpr u64 FIRST_MAP_END = 4 * GIB;

// Past the end of memory the moved image and its stack would vanish, and the machine would reset without a
// word. So the 64-bit entry asks first, before it writes anything, on a stack in the loaded part.
extern "C" void check_room_for_move(boot_params* bp, u64 load_address) {
  boot_room room = boot_room_for(*bp, load_address, first_map_in_use != 0 ? FIRST_MAP_END : 0);
  // Nothing here could map more than the first map, so memory past its end is as good as none.
  if (first_map_in_use != 0 && room.start + room.needed > FIRST_MAP_END) {
    room.usable = min(room.usable, FIRST_MAP_END - min(room.start, FIRST_MAP_END));
    room.whole = true;
  }
  if (room.enough()) return;
  active_boot_params = bp;
  start_consoles(*bp);
  halt_with_format(TOO_LITTLE_MEMORY, mib_needed(room), static_cast<u32>(room.start >> 20), bp->hdr.init_size,
                   mib_usable(room));
}

u64 prepare_kernel_image(boot_params* bp, u64 output) {
  adopt_boot_params(*bp);
  start_consoles(*bp);
  bp->acpi_rsdp_addr = acpi_find_rsdp();
  boot_heap_setup();

  const u64 size = kernel_region_size(arch::image_constants());
  u64 virt = KERNEL_LINK_ADDRESS;
  choose_load_addresses(address_of(arch::packed_payload()), output, size, virt);
  check_load_addresses(output, virt, size);
  if (unaccepted_table_init()) accept_memory(output, output + size);

  const u64 entry_offset = unpack_kernel_image(pointer_to<u8>(output), virt, halt_with_message);
  teardown_boot_idt();
  return output + entry_offset;
}

}  // namespace boot
