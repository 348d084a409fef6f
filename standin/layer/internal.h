// What the layer's own files share.
#pragma once

#include "standin/layer/layer.h"

namespace standin {

// The per-CPU pointer of `this_cpu_off`.
constexpr uintptr_t THIS_CPU_OFF_ADDRESS = 0;

bool any_lock_held();
bool any_percpu_object();
bool any_device();

// Notes a misuse unless both configuration locks are held.
void require_locks();
void unregister_device(net_device& dev);

}  // namespace standin
