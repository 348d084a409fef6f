// The setup program's main sequence: ask the BIOS what the kernel cannot ask later, then leave real mode.
#include "setup/main.h"

#include "setup/bios.h"
#include "setup/console.h"
#include "setup/cpu_check.h"
#include "setup/edd.h"
#include "setup/heap.h"
#include "setup/keyboard.h"
#include "setup/memory.h"
#include "setup/params.h"
#include "setup/protected_mode.h"
#include "setup/video/select.h"
#include "unpacker/runtime/room.h"

namespace boot::setup {
namespace {

// Some BIOSes tune themselves to the mode that the kernel will run in.
void announce_long_mode() {
  constexpr u16 SET_TARGET_MODE = 0xec00;
  constexpr u16 TARGET_LONG_MODE = 2;
  bios_call(BIOS_SYSTEM, SET_TARGET_MODE, TARGET_LONG_MODE);
}

// How to change the processor's speed through the BIOS. The kernel judges the answer by its signature.
void ist_query() {
  constexpr u16 IST_SUPPORT = 0xe980;
  constexpr u32 IST_REQUEST = fourcc("CISG");
  bios_regs regs;
  bios_regs_init(&regs);
  regs.ax = IST_SUPPORT;
  regs.edx = IST_REQUEST;
  bios_intcall(BIOS_SYSTEM, &regs, &regs);
  boot_params.ist_info = {regs.eax, regs.ebx, regs.ecx, regs.edx};
}

// Past the end of memory the image's first page tables and its moved copy would vanish, and the machine would
// reset without a word, so a machine that is too small says so while it still can. Apart, its figures do not
// burden the frame of the main sequence, which is on the deepest path.
[[gnu::noinline]] void check_room() {
  const boot_room room = boot_room_for(boot_params, boot_params.hdr.code32_start);
  if (room.enough()) return;
  setup_printf(TOO_LITTLE_MEMORY, mib_needed(room), static_cast<u32>(room.start >> 20),
               boot_params.hdr.init_size, mib_usable(room));
  setup_die();
}

}  // namespace

void setup_main() {
  setup_port_io_ops.install_defaults();
  copy_boot_header();
  setup_serial_console_setup();
  if (setup_cmdline_flag_lookup("debug") != 0) setup_puts("early console in setup code\n");
  if (!heap_setup()) setup_puts("WARNING: Ancient bootloader, some functionality may be limited!\n");

  if (cpu_validate() != 0) {
    setup_puts("Unable to boot - please use a kernel appropriate for your CPU.\n");
    setup_die();
  }

  announce_long_mode();
  memory_detect();
  check_room();
  kbd_setup();
  if (cpu_info.level > 5) ist_query();
  edd_query();
  select_video_mode();
  protected_mode_enter();
}

}  // namespace boot::setup
