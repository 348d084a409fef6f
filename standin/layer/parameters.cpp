// The operations for a module's integer parameters.
#include "kernel/module.h"
#include "unpacker/runtime/number.h"
#include "unpacker/runtime/string.h"

namespace boot {
namespace {

// Turns decimal, octal or hexadecimal text with an optional minus sign into the int behind the
// parameter's `arg`, which is written only once the text has parsed and the value fits.
int set_int(const char* text, const kernel_param* param) {
  const bool negative = skip_prefix(text, "-");
  u64 magnitude;
  if (const int error = kstrtoull(text, 0, &magnitude); error != 0) return error;
  // A minus sign allows one more: 2147483648 is refused, -2147483648 is not.
  if (magnitude > u64{INT32_MAX} + (negative ? 1 : 0)) return -ERR_RANGE;
  *static_cast<int*>(param->arg) = static_cast<int>(negative ? -magnitude : magnitude);
  return 0;
}

}  // namespace

const param_operations param_ops_int = {.set = set_int};

}  // namespace boot
