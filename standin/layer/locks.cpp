// The two configuration locks. Nobody else ever wants them, so all that they do is check the order of their
// use.
#include "standin/layer/internal.h"

using namespace standin;

namespace {

sleeping_lock configuration_lock;

void take(sleeping_lock& lock) {
  require(!lock.held, "a lock is taken twice");
  lock.held = true;
}

void release(sleeping_lock& lock) {
  require(lock.held, "a lock is released that is not held");
  lock.held = false;
}

}  // namespace

sleeping_lock boot::pernet_ops_rwsem;

void boot::down_write(sleeping_lock* lock) {
  require(!configuration_lock.held, "the locks are taken in the wrong order");
  take(*lock);
}

void boot::up_write(sleeping_lock* lock) {
  require(!configuration_lock.held, "the locks are released in the wrong order");
  release(*lock);
}

void boot::rtnl_lock() { take(configuration_lock); }

void boot::rtnl_unlock() { release(configuration_lock); }

bool standin::any_lock_held() { return pernet_ops_rwsem.held || configuration_lock.held; }

void standin::require_locks() {
  require(pernet_ops_rwsem.held && configuration_lock.held, "the configuration changes without both locks");
}
