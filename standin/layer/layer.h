// The layer that a module runs on, as the stand-in kernel, the tests and the benchmark drive it.
// Only transmitting and reading statistics may happen on several processors at once.
#pragma once

#include "kernel/link_kind.h"
#include "standin/layer/misuse.h"

namespace standin {

using namespace boot;

constexpr unsigned CPU_COUNT = 4;
constexpr unsigned MAX_DEVICES = 32;

// Whoever has this address as the base of GS is that processor.
uintptr_t prepare_cpu_area(unsigned cpu);

// One processor's copy of a per-CPU object.
void* copy_for_cpu(const void* object, unsigned cpu);

// The generator makes addresses differ. It is not fit for secrets.
void seed_random(u64 seed);

// Null if there is none.
net_device* find_device(const char* name);

// The registered device after `previous`, or the first after null. Null if there is none.
net_device* next_device(net_device* previous);

// A link-creation request. `address` is null or an attribute. Returns 0 or a negative error number.
int create_link(const char* kind, const char* name, nlattr* address);

// What is still held or allocated, or null. Without a module nothing should be.
const char* leftover();

// A packet whose contents nobody reads.
struct packet : sk_buff {
  skb_shared_info shared;

  explicit packet(u32 length, u8 tx_flags = 0) : sk_buff{.len = length}, shared{tx_flags} {
    head = reinterpret_cast<u8*>(this);
    end = address_of(&shared) - address_of(head);
  }
  packet(const packet&) = delete;
  packet& operator=(const packet&) = delete;
};

inline transmit_status transmit(net_device& dev, sk_buff& skb) {
  return dev.netdev_ops->ndo_start_xmit(&skb, &dev);
}

inline rtnl_link_stats64 statistics(net_device& dev) {
  rtnl_link_stats64 stats{};
  dev.netdev_ops->ndo_get_stats64(&dev, &stats);
  return stats;
}

}  // namespace standin
