// The proof that the encryption bit is where the hypervisor said it is.
#include "coco/sev/cbit.h"

#include "arch/cpu.h"
#include "arch/guest.h"
#include "coco/sev/status.h"

namespace boot {

extern "C" {
EARLY_DATA u64 cbit_check_value;  // entry32.S uses it too
}

// With the wrong bit the new tables would show the guest memory that the hypervisor can read and write. The
// hypervisor cannot guess a random value, so it cannot prepare that memory to pass.
u64 verify_sev_cbit(u64 new_cr3) {
  if (sme_me_mask == 0 || sev_status == 0) return new_cr3;
  const u64 cr4 = arch::read_cr4();
  arch::write_cr4(cr4 & ~u64{CR4_PGE});  // or global translations would outlive the switch

  u64 value;
  while (!arch::rdrand(value)) continue;
  cbit_check_value = value;
  const bool encrypted = arch::reads_back_through(new_cr3, cbit_check_value, value);

  arch::write_cr4(cr4);
  if (!encrypted) arch::halt_without_stack();
  return new_cr3;
}

}  // namespace boot
