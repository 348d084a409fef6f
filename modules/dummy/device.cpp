// The dummy device: an Ethernet device that counts every packet sent to it and frees it.
#include "kernel/percpu.h"
#include "kernel/random.h"
#include "modules/dummy/dummy.h"

namespace boot {
namespace {

// No packet is ever looked at, so the kernel may spare itself all of this work.
constexpr u64 BUFFER_FEATURES =
    bit(NETIF_F_SG_BIT) | bit(NETIF_F_HW_CSUM_BIT) | bit(NETIF_F_HIGHDMA_BIT) | bit(NETIF_F_FRAGLIST_BIT);
constexpr u64 SEGMENTATION_FEATURES =
    bit(NETIF_F_TSO_BIT) | bit(NETIF_F_TSO_ECN_BIT) | bit(NETIF_F_TSO_MANGLEID_BIT) | bit(NETIF_F_TSO6_BIT) |
    bit(NETIF_F_GSO_SCTP_BIT) | bit(NETIF_F_GSO_UDP_L4_BIT) | bit(NETIF_F_GSO_FRAGLIST_BIT);
constexpr u64 TUNNEL_FEATURES = bit(NETIF_F_GSO_GRE_BIT) | bit(NETIF_F_GSO_GRE_CSUM_BIT) |
                                bit(NETIF_F_GSO_IPXIP4_BIT) | bit(NETIF_F_GSO_IPXIP6_BIT) |
                                bit(NETIF_F_GSO_UDP_TUNNEL_BIT) | bit(NETIF_F_GSO_UDP_TUNNEL_CSUM_BIT);

}  // namespace

// C linkage keeps the names as they are in the kernel's traces and stack dumps.
extern "C" {

lock_class_key qdisc_tx_busylock_key;

int dummy_dev_init(net_device* dev) {
  dev->lstats =
      static_cast<pcpu_lstats*>(__alloc_percpu_gfp(sizeof(pcpu_lstats), alignof(pcpu_lstats), GFP_KERNEL));
  if (dev->lstats == nullptr) return -ERR_NO_MEMORY;
  for (u64 cpu = next_possible_cpu(0); cpu < nr_cpu_ids; cpu = next_possible_cpu(cpu + 1))
    init_update_guard(dev->lstats, cpu);
  dev->qdisc_tx_busylock = &qdisc_tx_busylock_key;
  return 0;
}

void dummy_dev_uninit(net_device* dev) { free_percpu(dev->lstats); }

// Runs on many processors at once. Each adds only to its own counters, so plain additions will do.
transmit_status dummy_xmit(sk_buff* skb, net_device* dev) {
  pcpu_lstats& counters = this_cpu_copy(dev->lstats);
  counters.bytes += skb->len;
  __atomic_signal_fence(__ATOMIC_RELEASE);  // for the compiler alone: a counted packet has its bytes counted
  counters.packets++;

  skb_clone_tx_timestamp(skb);
  if ((shared_info_of(*skb).tx_flags & SKBTX_SW_TSTAMP) != 0) skb_tstamp_tx(skb, nullptr);
  consume_skb(skb);
  return NETDEV_TX_OK;
}

// Nothing is ever received, so there is no address filter to keep up to date.
void set_multicast_list(net_device* /*dev*/) {}

void dummy_get_stats64(net_device* dev, rtnl_link_stats64* stats) {
  dev_lstats_read(dev, &stats->tx_packets, &stats->tx_bytes);
}

int dummy_change_carrier(net_device* dev, bool new_carrier) {
  if (new_carrier)
    netif_carrier_on(dev);
  else
    netif_carrier_off(dev);
  return 0;
}

extern constexpr net_device_ops dummy_netdev_ops = {
    .ndo_init = dummy_dev_init,
    .ndo_uninit = dummy_dev_uninit,
    .ndo_start_xmit = dummy_xmit,
    .ndo_set_rx_mode = set_multicast_list,
    .ndo_set_mac_address = eth_mac_addr,
    .ndo_validate_addr = eth_validate_addr,
    .ndo_get_stats64 = dummy_get_stats64,
    .ndo_change_carrier = dummy_change_carrier,
};

extern constexpr ethtool_ops dummy_ethtool_ops = {.get_ts_info = ethtool_op_get_ts_info};

void dummy_setup(net_device* dev) {
  ether_setup(dev);
  dev->priv_flags |= IFF_LIVE_ADDR_CHANGE | IFF_NO_QUEUE;
  dev->lltx = true;
  dev->netdev_ops = &dummy_netdev_ops;
  dev->flags = (dev->flags | IFF_NOARP) & ~IFF_MULTICAST;
  dev->needs_free_netdev = true;

  dev->features |= BUFFER_FEATURES | SEGMENTATION_FEATURES | TUNNEL_FEATURES;
  dev->hw_features |= dev->features;
  dev->hw_enc_features |= dev->features;
  dev->ethtool_ops = &dummy_ethtool_ops;

  dev->addr_assign_type = ADDRESS_ASSIGNED_AT_RANDOM;
  get_random_bytes(dev->dev_addr, ETHERNET_ADDRESS_SIZE);
  dev->dev_addr[0] = (dev->dev_addr[0] & ~ADDRESS_GROUP) | ADDRESS_LOCALLY_ADMINISTERED;

  dev->min_mtu = dev->max_mtu = 0;  // no bounds
}

int dummy_validate(nlattr** tb, nlattr** /*data*/, extended_ack* /*ack*/) {
  const nlattr* address = tb[IFLA_ADDRESS];
  if (address == nullptr) return 0;
  if (address->nla_len != sizeof(nlattr) + ETHERNET_ADDRESS_SIZE) return -ERR_INVALID;
  return is_station_address(reinterpret_cast<const u8*>(address + 1)) ? 0 : -ERR_ADDRESS_NOT_AVAILABLE;
}

[[gnu::section(".data..read_mostly")]] constinit rtnl_link_ops dummy_link_ops = {
    .kind = "dummy",
    .setup = dummy_setup,
    .validate = dummy_validate,
};
}

}  // namespace boot
