// Loading and unloading: the module's parameter, its two routines and the record that names them.
#include "kernel/module.h"

#include "modules/dummy/dummy.h"

namespace boot {
namespace {

// Ends with a scheduling point however it goes: there may be thousands of devices to make.
[[gnu::always_inline]] inline int add_device() {
  net_device* dev = alloc_netdev_mqs(0, "dummy%d", NAME_ASSIGNED_BY_NUMBER, dummy_setup, 1, 1);
  if (dev == nullptr) {
    __SCT__cond_resched();
    return -ERR_NO_MEMORY;
  }
  dev->rtnl_link_ops = &dummy_link_ops;
  if (const int error = register_netdevice(dev); error < 0) {
    free_netdev(dev);
    __SCT__cond_resched();
    return error;
  }
  __SCT__cond_resched();
  return 0;
}

}  // namespace

extern "C" {

int numdummies = 1;

[[gnu::section(".init.text")]] int dummy_init_module() {
  down_write(&pernet_ops_rwsem);
  rtnl_lock();
  int error = __rtnl_link_register(&dummy_link_ops);
  for (int i = 0; error == 0 && i < numdummies; i++) {
    error = add_device();
    if (error != 0) __rtnl_link_unregister(&dummy_link_ops);  // the earlier devices go with their kind
  }
  rtnl_unlock();
  up_write(&pernet_ops_rwsem);
  return error;
}

[[gnu::section(".exit.text"), gnu::no_instrument_function]] void dummy_cleanup_module() {
  rtnl_link_unregister(&dummy_link_ops);
}

[[gnu::alias("dummy_init_module")]] int init_module();
[[gnu::alias("dummy_cleanup_module")]] void cleanup_module();

[[gnu::section(".init.data")]] constinit auto* dummy_init_pointer = init_module;
[[gnu::section(".exit.data")]] constinit auto* dummy_exit_pointer = cleanup_module;

[[gnu::section(".gnu.linkonce.this_module")]] constinit struct module __this_module = {
    .name = "dummy",
    .init = init_module,
    .exit = cleanup_module,
};

extern constexpr char numdummies_name[] = "numdummies";

[[gnu::section("__param")]] extern constexpr kernel_param __param_numdummies = {
    .name = numdummies_name,
    .mod = &__this_module,
    .ops = &param_ops_int,
    .perm = 0,  // not visible after loading
    .level = -1,
    .arg = &numdummies,
};
}

}  // namespace boot
