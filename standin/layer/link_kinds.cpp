// The registered kinds of links, and requests to create a device of one.
#include "standin/layer/internal.h"
#include "unpacker/runtime/string.h"

using namespace standin;

namespace {

constexpr u8 NAME_ASSIGNED_ON_REQUEST = 0;

rtnl_link_ops* first_kind;

// The pointer to that kind, or the null that ends the list.
rtnl_link_ops*& link_to(const char* kind) {
  rtnl_link_ops** link = &first_kind;
  while (*link != nullptr && strcmp((*link)->kind, kind) != 0) link = &(*link)->list;
  return *link;
}

struct both_locks {
  both_locks() {
    down_write(&pernet_ops_rwsem);
    rtnl_lock();
  }
  ~both_locks() {
    rtnl_unlock();
    up_write(&pernet_ops_rwsem);
  }
};

}  // namespace

int boot::__rtnl_link_register(rtnl_link_ops* ops) {
  require_locks();
  rtnl_link_ops*& link = link_to(ops->kind);
  if (link != nullptr) return -ERR_EXISTS;
  ops->list = nullptr;
  link = ops;
  return 0;
}

void boot::__rtnl_link_unregister(rtnl_link_ops* ops) {
  require_locks();
  rtnl_link_ops*& link = link_to(ops->kind);
  if (!require(link == ops, "a kind is unregistered that was not registered")) return;
  for (net_device* dev = nullptr; (dev = next_device(dev)) != nullptr;)
    if (dev->rtnl_link_ops == ops) unregister_device(*dev);
  link = ops->list;
}

void boot::rtnl_link_unregister(rtnl_link_ops* ops) {
  const both_locks held;
  __rtnl_link_unregister(ops);
}

int standin::create_link(const char* kind, const char* name, nlattr* address) {
  const both_locks held;
  const rtnl_link_ops* ops = link_to(kind);
  if (ops == nullptr) return -ERR_INVALID;
  nlattr* attributes[IFLA_ADDRESS + 1] = {};
  attributes[IFLA_ADDRESS] = address;
  if (const int error = ops->validate(attributes, nullptr, nullptr); error != 0) return error;

  net_device* dev = alloc_netdev_mqs(0, name, NAME_ASSIGNED_ON_REQUEST, ops->setup, 1, 1);
  if (dev == nullptr) return -ERR_NO_MEMORY;
  dev->rtnl_link_ops = ops;
  if (address != nullptr) memmove(dev->dev_addr, address + 1, ETHERNET_ADDRESS_SIZE);
  const int error = register_netdevice(dev);
  if (error != 0) free_netdev(dev);
  return error;
}

const char* standin::leftover() {
  if (any_lock_held()) return "a lock is still held";
  if (first_kind != nullptr) return "a kind is still registered";
  if (any_device()) return "a device is still allocated";
  return any_percpu_object() ? "a per-CPU object is still allocated" : nullptr;
}
