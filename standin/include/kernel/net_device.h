// Network devices, their operation records and the services for Ethernet.
#pragma once

#include "kernel/locks.h"
#include "kernel/packet.h"

namespace boot {

constexpr int ERR_EXISTS = 17;
constexpr int ERR_ADDRESS_NOT_AVAILABLE = 99;

// `flags`
constexpr u32 IFF_NOARP = 0x80;
constexpr u32 IFF_MULTICAST = 0x1000;

// `priv_flags`
constexpr u32 IFF_LIVE_ADDR_CHANGE = 0x8000;
constexpr u32 IFF_NO_QUEUE = 0x80000;

enum feature_bit : unsigned {
  NETIF_F_SG_BIT = 0,
  NETIF_F_HW_CSUM_BIT = 3,
  NETIF_F_HIGHDMA_BIT = 5,
  NETIF_F_FRAGLIST_BIT = 6,
  NETIF_F_TSO_BIT = 16,
  NETIF_F_TSO_ECN_BIT = 18,
  NETIF_F_TSO_MANGLEID_BIT = 19,
  NETIF_F_TSO6_BIT = 20,
  NETIF_F_GSO_GRE_BIT = 22,
  NETIF_F_GSO_GRE_CSUM_BIT = 23,
  NETIF_F_GSO_IPXIP4_BIT = 24,
  NETIF_F_GSO_IPXIP6_BIT = 25,
  NETIF_F_GSO_UDP_TUNNEL_BIT = 26,
  NETIF_F_GSO_UDP_TUNNEL_CSUM_BIT = 27,
  NETIF_F_GSO_SCTP_BIT = 30,
  NETIF_F_GSO_UDP_L4_BIT = 33,
  NETIF_F_GSO_FRAGLIST_BIT = 34,
};

constexpr u8 ADDRESS_ASSIGNED_AT_RANDOM = 1;
constexpr u8 NAME_ASSIGNED_BY_NUMBER = 1;

constexpr unsigned ETHERNET_ADDRESS_SIZE = 6;

// In the first byte of an address.
constexpr u8 ADDRESS_GROUP = 0x01;
constexpr u8 ADDRESS_LOCALLY_ADMINISTERED = 0x02;

enum transmit_status : int { NETDEV_TX_OK };

// A 64-bit processor reads and writes a counter in one go, so there is nothing to guard.
struct update_guard {};

struct alignas(16) pcpu_lstats {
  u64 packets;
  u64 bytes;
  [[no_unique_address]] update_guard syncp;
};
static_assert(sizeof(pcpu_lstats) == 16);

[[gnu::always_inline]] inline void init_update_guard(pcpu_lstats* /*counters*/, u64 /*cpu*/) {}

struct rtnl_link_stats64 {
  u64 rx_packets, tx_packets;
  u64 rx_bytes, tx_bytes;
  u64 rx_errors, tx_errors;
  u64 rx_dropped, tx_dropped;
};

struct time_stamp_abilities {
  bool software;
  bool hardware;
};

struct net_device;
struct rtnl_link_ops;

struct net_device_ops {
  int (*ndo_init)(net_device* dev);
  void (*ndo_uninit)(net_device* dev);
  transmit_status (*ndo_start_xmit)(sk_buff* skb, net_device* dev);
  void (*ndo_set_rx_mode)(net_device* dev);
  int (*ndo_set_mac_address)(net_device* dev, const u8* address);
  int (*ndo_validate_addr)(net_device* dev);
  void (*ndo_get_stats64)(net_device* dev, rtnl_link_stats64* stats);
  int (*ndo_change_carrier)(net_device* dev, bool new_carrier);
};

struct ethtool_ops {
  int (*get_ts_info)(net_device* dev, time_stamp_abilities* abilities);
};

enum class device_state : u8 { free, allocated, registered };

struct net_device {
  u32 flags;
  u32 priv_flags;
  u64 features;
  u64 hw_features;
  u64 hw_enc_features;
  u32 min_mtu;
  u32 max_mtu;
  const net_device_ops* netdev_ops;
  const struct ethtool_ops* ethtool_ops;
  const struct rtnl_link_ops* rtnl_link_ops;
  pcpu_lstats* lstats;  // a per-CPU pointer
  lock_class_key* qdisc_tx_busylock;
  u8* dev_addr;
  u8 addr_assign_type;
  bool needs_free_netdev;  // the kernel frees the device once it is unregistered
  bool lltx : 1;           // the kernel takes no lock around `ndo_start_xmit`

  // The kernel's own.
  device_state state;
  bool carrier;
  u8 name_assign_type;
  char name[16];
  u8 address_bytes[ETHERNET_ADDRESS_SIZE];
};

extern "C" {

// Returns null, or a device on which `setup` has run. Registration fills in the "%d" of the name.
net_device* alloc_netdev_mqs(int private_size, const char* name, u8 name_assign_type,
                             void (*setup)(net_device*), unsigned transmit_queues, unsigned receive_queues);

// Needs both locks. A negative result is an error number, and the device then remains the caller's to free.
int register_netdevice(net_device* dev);
void free_netdev(net_device* dev);

void netif_carrier_on(net_device* dev);
void netif_carrier_off(net_device* dev);

// Sums `lstats` over all processors, which may go on counting meanwhile.
void dev_lstats_read(net_device* dev, u64* packets, u64* bytes);

void ether_setup(net_device* dev);
int eth_mac_addr(net_device* dev, const u8* address);
int eth_validate_addr(net_device* dev);
int ethtool_op_get_ts_info(net_device* dev, time_stamp_abilities* abilities);
}

// Whether a device may have this address: it is neither a group's nor all zero.
[[gnu::always_inline]] inline bool is_station_address(const u8* address) {
  return (address[0] & ADDRESS_GROUP) == 0 && (load<u32>(address) | load<u16>(address + 4)) != 0;
}

}  // namespace boot
