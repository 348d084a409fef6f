// The dummy device, driven through the records that the loaded module hands to the kernel.
#include <cstring>
#include <future>
#include <latch>

#include "kernel/percpu.h"
#include "tests/host/module/module_fixture.h"

namespace boot::test {
namespace {

using Device = module_fixture;

TEST_F(Device, SetUpAddsToTheEthernetDefaults) {
  replace("ether_setup", [](net_device* dev) {
    ether_setup(dev);
    dev->priv_flags = 0x1;
    dev->features = bit(40);
    dev->hw_features = bit(41);
    dev->hw_enc_features = bit(42);
  });
  const net_device& dev = load_device();
  EXPECT_EQ(dev.flags, 0x82U);
  EXPECT_EQ(dev.priv_flags, 0x88001U);
  EXPECT_EQ(dev.features, 0x64fdd0069 | bit(40));
  EXPECT_EQ(dev.hw_features, dev.features | bit(41));
  EXPECT_EQ(dev.hw_enc_features, dev.features | bit(42));
  EXPECT_EQ(dev.min_mtu, 0U);
  EXPECT_EQ(dev.max_mtu, 0U);
  EXPECT_EQ(dev.addr_assign_type, 1);
  EXPECT_EQ(dev.name_assign_type, 1);
  EXPECT_TRUE(dev.lltx);
  // The module's own key. Its .bss, which the loader places after the module record, holds nothing else.
  EXPECT_EQ(static_cast<const void*>(dev.qdisc_tx_busylock),
            reinterpret_cast<const u8*>(result.loaded) + sizeof(struct module));
  EXPECT_EQ(dev.netdev_ops->ndo_set_mac_address, eth_mac_addr);
  EXPECT_EQ(dev.netdev_ops->ndo_validate_addr, eth_validate_addr);
  EXPECT_EQ(dev.ethtool_ops->get_ts_info, ethtool_op_get_ts_info);
}

TEST_F(Device, AnyRandomBytesMakeALocalStationAddress) {
  replace("get_random_bytes", [](void* buffer, size_t size) { std::memset(buffer, 0xff, size); });
  EXPECT_EQ(address_bytes(load_device()), (host::bytes{0xfe, 0xff, 0xff, 0xff, 0xff, 0xff}));
  replace("get_random_bytes", [](void* buffer, size_t size) { std::memset(buffer, 0, size); });
  EXPECT_EQ(address_bytes(load_device()), (host::bytes{0x02, 0, 0, 0, 0, 0}));
}

TEST_F(Device, ARequestIsRefusedForABadAddress) {
  const struct {
    host::bytes address;
    int error;
  } cases[] = {
      {{2, 0, 0, 0, 0, 0}, 0},
      {{0, 0, 0, 0, 0, 1}, 0},
      {{}, -22},
      {{2, 0, 0, 0, 1}, -22},
      {{1, 0, 0, 0, 0, 0, 1}, -22},
      {{1, 0, 0x5e, 0, 0, 1}, -99},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, -99},
      {{0, 0, 0, 0, 0, 0}, -99},
  };
  for (const auto& [address, error] : cases) {
    SCOPED_TRACE(testing::PrintToString(address));
    load_device();
    host::bytes attribute = {static_cast<u8>(4 + address.size()), 0, 1, 0};
    host::append(attribute, address);
    EXPECT_EQ(create_link("dummy", "asked", reinterpret_cast<nlattr*>(attribute.data())), error);
    EXPECT_EQ(find_device("asked") != nullptr, error == 0);
  }
}

TEST_F(Device, ThreadsCountOnTheirOwnProcessorsAndTheSumsAreExact) {
  constexpr u64 PACKETS = 500'000;
  constexpr u32 LENGTHS[CPU_COUNT] = {0, 60, 1514, U32_MAX};
  net_device& dev = load_device();
  ASSERT_EQ(create_link("dummy", "idle", nullptr), 0);

  std::latch all_ready(CPU_COUNT);
  const auto send = [&](unsigned cpu) {
    become_cpu(cpu);
    all_ready.arrive_and_wait();
    for (u64 i = 0; i < PACKETS; i++) {
      packet sent(LENGTHS[cpu]);
      transmit(dev, sent);
    }
  };
  std::future<void> senders[CPU_COUNT];
  for (unsigned cpu = 0; cpu < CPU_COUNT; cpu++) senders[cpu] = std::async(std::launch::async, send, cpu);

  for (unsigned cpu = 0; cpu < CPU_COUNT; cpu++) {
    senders[cpu].get();
    const auto& share = *static_cast<pcpu_lstats*>(copy_for_cpu(dev.lstats, cpu));
    EXPECT_EQ(share.packets, PACKETS);
    EXPECT_EQ(share.bytes, PACKETS * LENGTHS[cpu]);
  }
  rtnl_link_stats64 stats{1, 2, 3, 4, 5, 6, 7, 8};
  dev.netdev_ops->ndo_get_stats64(&dev, &stats);
  EXPECT_THAT(stats, testing::FieldsAre(1, 4 * PACKETS, 3, PACKETS * (u64{60} + 1514 + U32_MAX), 5, 6, 7, 8));
  EXPECT_EQ(statistics(*find_device("idle")).tx_packets, 0U);
}

TEST_F(Device, TimeStampsAreTakenOnRequestAndBeforeThePacketIsFreed) {
  const struct {
    u8 tx_flags;
    bool wants_clone;
    int stamps;
  } cases[] = {{0x00, false, 0}, {0xfd, true, 0}, {0x02, false, 1}, {0xff, true, 1}};
  net_device& dev = load_device();
  for (auto [tx_flags, wants_clone, stamps] : cases) {
    SCOPED_TRACE(int{tx_flags});
    packet sent(60, tx_flags);
    sent.wants_clone = wants_clone;
    EXPECT_EQ(transmit(dev, sent), 0);
    EXPECT_EQ(sent.software_stamps, stamps);
    EXPECT_EQ(sent.clones, wants_clone ? 1 : 0);
    EXPECT_TRUE(sent.consumed);
  }
}

TEST_F(Device, TheCarrierFollowsRequestsAndTheReceiveModeChangesNothing) {
  net_device& dev = load_device();
  for (const bool carrier : {false, false, true, true, false}) {
    EXPECT_EQ(dev.netdev_ops->ndo_change_carrier(&dev, carrier), 0);
    EXPECT_EQ(dev.carrier, carrier);
  }
  host::bytes before;
  host::append(before, host::record_bytes(dev));
  dev.netdev_ops->ndo_set_rx_mode(&dev);
  EXPECT_THAT(before, testing::ElementsAreArray(host::record_bytes(dev)));
}

// The update guards have no contents here, so the search for the possible processors is all that shows.
TEST_F(Device, ItsInitVisitsEveryPossibleProcessorOnce) {
  static std::vector<std::pair<u64, u64>> searches;
  searches.clear();
  replace("_find_next_bit", [](const u64* bitmap, u64 nbits, u64 start) {
    EXPECT_EQ(bitmap, __cpu_possible_mask);
    searches.emplace_back(nbits, start);
    return _find_next_bit(bitmap, nbits, start);
  });
  load_device();
  using testing::Pair;
  EXPECT_THAT(searches, testing::ElementsAre(Pair(CPU_COUNT, 0), Pair(CPU_COUNT, 1), Pair(CPU_COUNT, 2),
                                             Pair(CPU_COUNT, 3), Pair(CPU_COUNT, 4)));
}

TEST_F(Device, WithoutCountersItsInitFailsAndLeavesNoPointer) {
  static bool out_of_memory;
  out_of_memory = false;
  replace("__alloc_percpu_gfp", [](size_t size, size_t alignment, u32 flags) {
    EXPECT_THAT(std::tuple(size, alignment, flags), testing::FieldsAre(16, 16, 0xcc0));
    return out_of_memory ? nullptr : __alloc_percpu_gfp(size, alignment, flags);
  });
  net_device copy = load_device();
  out_of_memory = true;
  EXPECT_EQ(copy.netdev_ops->ndo_init(&copy), -12);
  EXPECT_EQ(copy.lstats, nullptr);
}

}  // namespace
}  // namespace boot::test
