// Kinds of links, by which devices are created on request.
#pragma once

#include "kernel/net_device.h"

namespace boot {

// The attribute's value follows.
struct nlattr {
  u16 nla_len;  // with this header
  u16 nla_type;
};
static_assert(sizeof(nlattr) == 4);

constexpr u16 IFLA_ADDRESS = 1;

// Where a kind may explain a refusal.
struct extended_ack {
  const char* message;
};

struct rtnl_link_ops {
  rtnl_link_ops* list;  // the kernel's own
  const char* kind;
  void (*setup)(net_device* dev);

  // `tb` is indexed by attribute type, with null for what the request leaves out.
  int (*validate)(nlattr** tb, nlattr** data, extended_ack* ack);
};

// Unregistering a kind removes all of its devices.
extern "C" {

// The caller holds `pernet_ops_rwsem` and the configuration lock.
int __rtnl_link_register(rtnl_link_ops* ops);
void __rtnl_link_unregister(rtnl_link_ops* ops);

// Takes both locks itself.
void rtnl_link_unregister(rtnl_link_ops* ops);
}

}  // namespace boot
