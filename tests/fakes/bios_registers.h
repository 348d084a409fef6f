// The registers of a BIOS call, as the fake BIOS sees them.
#pragma once

#include "types.h"

namespace boot::fake {

struct bios_register {
  u32 value;

  [[nodiscard]] u16 word() const { return value; }
  [[nodiscard]] u8 low() const { return value; }
  [[nodiscard]] u8 high() const { return value >> 8; }
  void set_word(u16 word) { value = (value & ~0xffffU) | word; }
  void set_bytes(u8 high, u8 low) { set_word(high << 8 | low); }
};

// In the order in which POPAD, four segment pops and POPFD take them from the stack.
struct bios_registers {
  bios_register di, si, bp, sp, b, d, c, a;
  u16 gs, fs, es, ds;
  u32 flags;

  void set_carry(bool set) { flags = (flags & ~0x01U) | (set ? 0x01 : 0); }
  void set_zero(bool set) { flags = (flags & ~0x40U) | (set ? 0x40 : 0); }
};
static_assert(sizeof(bios_registers) == 44);

}  // namespace boot::fake
