// What the module's files share. The build makes all of it local to the module.
#pragma once

#include "kernel/link_kind.h"

namespace boot {
extern "C" {

extern rtnl_link_ops dummy_link_ops;
void dummy_setup(net_device* dev);
}
}  // namespace boot
