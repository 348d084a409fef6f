// Keeping interrupts out of an exchange. Only the UEFI roads may have them on.
#pragma once

#include "arch/cpu.h"

namespace boot {

// Until the end of the scope.
class interrupts_off {
 public:
  interrupts_off() : were_on_((arch::read_flags() & EFLAGS_INTERRUPTS) != 0) { toggle(); }
  ~interrupts_off() { toggle(); }
  interrupts_off(const interrupts_off&) = delete;
  interrupts_off& operator=(const interrupts_off&) = delete;

 private:
  void toggle() const {
    if (were_on_) arch::write_flags(arch::read_flags() ^ EFLAGS_INTERRUPTS);
  }

  bool were_on_;
};

}  // namespace boot
