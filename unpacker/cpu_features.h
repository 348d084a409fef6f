// The boot processor's feature bits, probed once.
#pragma once

#include "unpacker/runtime/cpu_probe.h"

namespace boot {

void probe_cpu_features();
bool has_cpu_feature(int feature);

}  // namespace boot
