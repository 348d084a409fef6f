// The life of a network device, and the services for Ethernet.
#include "efistub/format.h"
#include "standin/layer/internal.h"
#include "unpacker/runtime/string.h"

using namespace standin;

namespace {

constexpr u32 IFF_BROADCAST = 0x2;
constexpr u32 ETHERNET_MIN_MTU = 68;
constexpr u32 ETHERNET_MAX_MTU = 1500;

net_device devices[MAX_DEVICES];

// Puts the lowest number that makes the name unique in the place of a "%d" at its end.
bool make_name_unique(net_device& dev) {
  const char* mark = strstr(dev.name, "%d");
  if (mark == nullptr) return find_device(dev.name) == nullptr;
  const size_t stem = mark - dev.name;
  unsigned number = 0;
  do snprintf(dev.name + stem, sizeof dev.name - stem, "%u", number++);
  while (find_device(dev.name) != nullptr);
  return true;
}

}  // namespace

net_device* boot::alloc_netdev_mqs(int private_size, const char* name, u8 name_assign_type,
                                   void (*setup)(net_device*), unsigned transmit_queues,
                                   unsigned receive_queues) {
  require(private_size == 0 && transmit_queues == 1 && receive_queues == 1,
          "a device here has one queue each way and no private area");
  for (net_device& dev : devices) {
    if (dev.state != device_state::free) continue;
    dev = {.dev_addr = dev.address_bytes,
           .state = device_state::allocated,
           .carrier = true,
           .name_assign_type = name_assign_type};
    snprintf(dev.name, sizeof dev.name, "%s", name);
    setup(&dev);
    return &dev;
  }
  return nullptr;
}

int boot::register_netdevice(net_device* dev) {
  require_locks();
  require(dev->state == device_state::allocated, "a device is registered twice, or after it was freed");
  if (!make_name_unique(*dev)) return -ERR_EXISTS;
  if (const int error = dev->netdev_ops->ndo_init(dev); error != 0) return error;
  dev->state = device_state::registered;
  return 0;
}

void standin::unregister_device(net_device& dev) {
  dev.netdev_ops->ndo_uninit(&dev);
  dev.state = device_state::allocated;
  if (dev.needs_free_netdev) free_netdev(&dev);
}

void boot::free_netdev(net_device* dev) {
  if (require(dev->state == device_state::allocated, "a device is freed twice, or while it is registered"))
    dev->state = device_state::free;
}

net_device* standin::next_device(net_device* previous) {
  for (net_device* dev = previous != nullptr ? previous + 1 : devices; dev != devices + MAX_DEVICES; dev++)
    if (dev->state == device_state::registered) return dev;
  return nullptr;
}

net_device* standin::find_device(const char* name) {
  net_device* dev = next_device(nullptr);
  while (dev != nullptr && strcmp(dev->name, name) != 0) dev = next_device(dev);
  return dev;
}

bool standin::any_device() {
  for (const net_device& dev : devices)
    if (dev.state != device_state::free) return true;
  return false;
}

void boot::netif_carrier_on(net_device* dev) { dev->carrier = true; }

void boot::netif_carrier_off(net_device* dev) { dev->carrier = false; }

void boot::dev_lstats_read(net_device* dev, u64* packets, u64* bytes) {
  *packets = *bytes = 0;
  for (unsigned cpu = 0; cpu < CPU_COUNT; cpu++) {
    const auto& counters = *static_cast<const pcpu_lstats*>(copy_for_cpu(dev->lstats, cpu));
    *packets += __atomic_load_n(&counters.packets, __ATOMIC_ACQUIRE);
    *bytes += __atomic_load_n(&counters.bytes, __ATOMIC_RELAXED);
  }
}

void boot::ether_setup(net_device* dev) {
  dev->flags = IFF_BROADCAST | IFF_MULTICAST;
  dev->min_mtu = ETHERNET_MIN_MTU;
  dev->max_mtu = ETHERNET_MAX_MTU;
}

int boot::eth_mac_addr(net_device* dev, const u8* address) {
  if (!is_station_address(address)) return -ERR_ADDRESS_NOT_AVAILABLE;
  memmove(dev->dev_addr, address, ETHERNET_ADDRESS_SIZE);
  return 0;
}

int boot::eth_validate_addr(net_device* dev) {
  return is_station_address(dev->dev_addr) ? 0 : -ERR_ADDRESS_NOT_AVAILABLE;
}

int boot::ethtool_op_get_ts_info(net_device* /*dev*/, time_stamp_abilities* abilities) {
  *abilities = {.software = true, .hardware = false};
  return 0;
}
