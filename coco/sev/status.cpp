// What kind of SEV guest this is.
#include "coco/sev/status.h"

namespace boot {

EARLY_DATA u64 sme_me_mask;

}  // namespace boot
