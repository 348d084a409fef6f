// Whether memory that the firmware marks as specific-purpose is kept from the kernel.
#include "efistub/soft_reserve.h"

namespace boot {

bool stub_opt_nosoftreserve;

bool __efi_soft_reserve_enabled() { return !stub_opt_nosoftreserve; }

}  // namespace boot
