// Calling 64-bit firmware, and leaving it behind. The call of 32-bit firmware is in
// efistub/firmware/entries.S.
#include "arch/firmware.h"

namespace boot::arch {

u64 call_firmware64(u64 function, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5) {
  using service = u64(__attribute__((ms_abi))*)(u64, u64, u64, u64, u64);
  return reinterpret_cast<service>(function)(a1, a2, a3, a4, a5);
}

void enter_kernel(u64 entry, u64 params) {
  asm volatile("jmp *%0" : : "r"(entry), "S"(params) : "memory");
  __builtin_unreachable();
}

}  // namespace boot::arch
