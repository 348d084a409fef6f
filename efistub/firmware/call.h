// Reading the records and calling the functions of firmware that is 32 or 64 bits wide.
//
// The stub keeps every pointer, handle and UINTN in a u64. Where 32-bit firmware stores one it writes only
// the low half, so the upper half must be zero before the call.
#pragma once

#include "efistub/firmware/status.h"

// A member of the `record<Word>` at `address`, as a u64.
// NOLINTBEGIN(bugprone-macro-parentheses): `record` is a template's name
#define FIRMWARE_FIELD(record, address, member)                      \
  (firmware_is_64bit ? u64{pointer_to<record<u64>>(address)->member} \
                     : u64{pointer_to<record<u32>>(address)->member})
// NOLINTEND(bugprone-macro-parentheses)

namespace boot {

// Cleared by the 32-bit entries, before the first firmware call.
extern "C" bool firmware_is_64bit;

// An argument that has 64 bits at both widths. Every other argument is one word.
struct wide {
  u64 value;
};

// Bit n of `wide_arguments` says that argument n, counted from 0, is `wide`. The result is the firmware's
// word.
u64 call_firmware_raw(u64 function, unsigned wide_arguments, u64 a = 0, u64 b = 0, u64 c = 0, u64 d = 0,
                      u64 e = 0);

efi_status widen_status(u64 word);
u64 narrow_status(efi_status status);

inline u64 argument_value(u64 value) { return value; }
inline u64 argument_value(wide argument) { return argument.value; }
inline u64 argument_value(const void* pointer) { return address_of(pointer); }

template <typename... Arguments>
efi_status call_firmware(u64 function, Arguments... arguments) {
  static_assert(((__is_same(Arguments, wide) ? 2 : 1) + ...) <= 8, "32-bit firmware gets eight words");
  unsigned position = 0, wide_arguments = 0;
  ((wide_arguments |= unsigned{__is_same(Arguments, wide)} << position++), ...);
  return widen_status(call_firmware_raw(function, wide_arguments, argument_value(arguments)...));
}

}  // namespace boot
