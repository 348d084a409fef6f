// Calling the BIOS.
#pragma once

#include "x86.h"

namespace boot::setup {

constexpr u8 BIOS_VIDEO = 0x10;
constexpr u8 BIOS_DISK = 0x13;
constexpr u8 BIOS_SYSTEM = 0x15;
constexpr u8 BIOS_KEYBOARD = 0x16;
constexpr u8 BIOS_CLOCK = 0x1a;

// In the order in which `bios_intcall` pops the registers.
// clang-format off
struct bios_regs {
  union { u32 edi; u16 di; };
  union { u32 esi; u16 si; };
  union { u32 ebp; u16 bp; };
  u32 esp;  // ignored on input
  union { u32 ebx; u16 bx; struct { u8 bl, bh; }; };
  union { u32 edx; u16 dx; struct { u8 dl, dh; }; };
  union { u32 ecx; u16 cx; struct { u8 cl, ch; }; };
  union { u32 eax; u16 ax; struct { u8 al, ah; }; };
  u16 gs, fs, es, ds;
  u32 eflags;

  [[nodiscard]] bool carry() const { return (eflags & EFLAGS_CARRY) != 0; }
};
// clang-format on
static_assert(sizeof(bios_regs) == 44);

// `out` may be null or the same record as `in`.
extern "C" void bios_intcall(u8 interrupt, const bios_regs* in, bios_regs* out);

// Zeros, our own segments, and carry set, so that a call which the BIOS ignores counts as failed.
void bios_regs_init(bios_regs* regs);

// The short forms, for the many services that take no more than these registers; function numbers are values
// of AX. To spare the stack they share one record, so an answer lasts only until the next call or output.
const bios_regs& bios_call(u8 interrupt, u16 ax, u16 bx = 0);
const bios_regs& bios_call(u8 interrupt, u16 ax, u16 bx, u16 cx, u16 dx);

constexpr u16 join16(u8 high, u8 low) { return high << 8 | low; }

}  // namespace boot::setup
