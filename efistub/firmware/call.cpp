// Calling the functions of firmware that is 32 or 64 bits wide.
#include "efistub/firmware/call.h"

#include "arch/firmware.h"

namespace boot {
namespace {

constexpr u64 ERROR_BIT_32 = bit(31);

}  // namespace

bool firmware_is_64bit = true;

u64 call_firmware_raw(u64 function, unsigned wide_arguments, u64 a, u64 b, u64 c, u64 d, u64 e) {
  if (firmware_is_64bit) return arch::call_firmware64(function, a, b, c, d, e);

  const u64 arguments[] = {a, b, c, d, e};
  u32 words[2 * count_of(arguments)] = {};
  u32* next = words;
  for (unsigned i = 0; i < count_of(arguments); i++) {
    *next++ = low32(arguments[i]);
    if ((wide_arguments & bit(i)) != 0) *next++ = high32(arguments[i]);
  }
  return arch::call_firmware32(low32(function), words[0], words[1], words[2], words[3], words[4], words[5],
                               words[6], words[7]);
}

efi_status widen_status(u64 word) {
  return firmware_is_64bit ? word : (word & ~ERROR_BIT_32) | (word & ERROR_BIT_32) << 32;
}

u64 narrow_status(efi_status status) { return firmware_is_64bit ? status : low32(status) | high32(status); }

}  // namespace boot
