// The locks of the network configuration, and the scheduling point.
#pragma once

#include "types.h"

namespace boot {

struct sleeping_lock {
  bool held;
};

// Only its address counts: it names a class of locks.
struct lock_class_key {
  u8 nothing[0];
};

extern "C" {

// Taken before the configuration lock and released after it.
extern sleeping_lock pernet_ops_rwsem;
void down_write(sleeping_lock* lock);
void up_write(sleeping_lock* lock);

// The configuration lock.
void rtnl_lock();
void rtnl_unlock();

// Lets other work run.
void __SCT__cond_resched();
}

}  // namespace boot
