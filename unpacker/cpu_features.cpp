// The boot processor's feature bits, probed once.
#include "unpacker/cpu_features.h"

namespace boot {
namespace {

cpu_features cpu_feature_info;
bool probed;

}  // namespace

void probe_cpu_features() {
  if (probed) return;
  probed = true;
  read_cpu_features(cpu_feature_info);
}

bool has_cpu_feature(int feature) {
  probe_cpu_features();
  return cpu_feature_info.has(feature);
}

}  // namespace boot
