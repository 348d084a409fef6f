// Preparing the registers of a BIOS call.
#include "setup/bios.h"

#include "arch/real_mode.h"

namespace boot::setup {

void bios_regs_init(bios_regs* regs) {
  *regs = {};
  regs->eflags = EFLAGS_CARRY;
  regs->ds = regs->es = arch::read_ds();
  regs->fs = arch::read_fs();
  regs->gs = arch::read_gs();
}

const bios_regs& bios_call(u8 interrupt, u16 ax, u16 bx) { return bios_call(interrupt, ax, bx, 0, 0); }

const bios_regs& bios_call(u8 interrupt, u16 ax, u16 bx, u16 cx, u16 dx) {
  static bios_regs regs;
  bios_regs_init(&regs);
  regs.ax = ax;
  regs.bx = bx;
  regs.cx = cx;
  regs.dx = dx;
  bios_intcall(interrupt, &regs, &regs);
  return regs;
}

}  // namespace boot::setup
