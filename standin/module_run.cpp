// Loads the RAM disk as a module, sends packets to its devices and unloads it.
#include "standin/module_run.h"

#include "arch/cpu.h"
#include "standin/console.h"
#include "standin/layer/layer.h"
#include "standin/layer/module_image.h"
#include "standin/layer/module_loader.h"

namespace standin {
namespace {

// Loads the RAM disk if it is an ELF file, sends one packet per processor through each device,
// calls the module's exit and then asks the layer for misuse and leftovers. One real processor
// does all of this, moving its GS base to another per-CPU area before each packet. The leftovers
// can be judged only after exit, which is the module's chance to give everything back.
constexpr u32 MSR_GS_BASE = 0xc0000101;
// The lengths differ, so a processor missing from the byte count shows. Together they make 67110
// bytes for each device.
constexpr u32 PACKET_LENGTHS[CPU_COUNT] = {0, 60, 1514, 65536};

module_memory memory;

// The one processor that runs plays each of the layer's in turn.
void drive_device(net_device& dev) {
  u64 bytes = 0;
  for (unsigned cpu = 0; cpu < CPU_COUNT; cpu++) {
    arch::write_msr(MSR_GS_BASE, prepare_cpu_area(cpu));
    packet sent(PACKET_LENGTHS[cpu]);
    expect(transmit(dev, sent) == NETDEV_TX_OK && sent.consumed, "a packet was not sent");
    bytes += PACKET_LENGTHS[cpu];
  }
  const rtnl_link_stats64 stats = statistics(dev);
  const u8* address = dev.dev_addr;
  report(dev.name, "%02x:%02x:%02x:%02x:%02x:%02x, %lu packets, %lu bytes", address[0], address[1],
         address[2], address[3], address[4], address[5], stats.tx_packets, stats.tx_bytes);
  expect(stats.tx_packets == CPU_COUNT && stats.tx_bytes == bytes, "the counters are not what was sent");
  expect(dev.netdev_ops->ndo_validate_addr(&dev) == 0, "the address is not valid");
}

bool expect_none(const char* problem) { return expect(problem == nullptr, problem); }

}  // namespace

void report_module(memory_range ramdisk, const char* cmdline, u64 random_seed) {
  if (!is_elf_file(ramdisk)) return;
  seed_random(random_seed);
  const load_result result = load_module(ramdisk, cmdline, memory);
  if (result.loaded != nullptr) {
    report("module", "%s, loaded", result.loaded->name);
    for (net_device* dev = nullptr; (dev = next_device(dev)) != nullptr;) drive_device(*dev);
    result.loaded->exit();
  } else {
    report("module", "refused, %s", result.reason);
  }
  // A recorded misuse ends the chain, so `leftover` is then not asked.
  const bool clean = expect_none(take_misuse()) && expect_none(leftover());
  // `expect` stands first so that a refused module is marked as a failure whatever `clean` says.
  if (expect(result.loaded != nullptr, "the module did not load") && clean) report("unload", "clean");
}

}  // namespace standin
