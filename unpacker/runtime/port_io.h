// Port I/O through replaceable hooks.
#pragma once

#include "arch/cpu.h"
#include "types.h"

namespace boot {

inline u8 port_in8(u16 port) { return arch::in8(port); }
inline void port_out8(u8 value, u16 port) { arch::out8(value, port); }
inline void port_out16(u16 value, u16 port) { arch::out16(value, port); }

// An empty slot stands for the plain instruction. That is how a record can hold its defaults from the start,
// although the image's initialised data cannot hold an address.
struct port_hooks {
  u8 (*in8)(u16 port);
  void (*out8)(u8 value, u16 port);
  void (*out16)(u16 value, u16 port);

  [[nodiscard]] u8 read(u16 port) const { return (in8 != nullptr ? in8 : port_in8)(port); }
  void write(u8 value, u16 port) const { (out8 != nullptr ? out8 : port_out8)(value, port); }
  void write16(u16 value, u16 port) const { (out16 != nullptr ? out16 : port_out16)(value, port); }

  void install_defaults() {
    in8 = port_in8;
    out8 = port_out8;
    out16 = port_out16;
  }
};

}  // namespace boot
