// bench-transmit MODULE: how many packets one device takes from one thread and from four at once.
#include <chrono>
#include <future>
#include <iostream>

#include "bench/row.h"
#include "standin/hosted.h"

namespace boot::test {
namespace {

using namespace standin;

constexpr u64 PACKETS_PER_THREAD = 20'000'000;
constexpr u32 PACKET_LENGTH = 1514;
constexpr int ROUNDS = 15;

// Each sender takes its CPU number before its first packet. The packet is built anew in each
// round, so its construction and destruction are part of the measured time.
void send_packets(net_device& dev, unsigned cpu) {
  become_cpu(cpu);
  for (u64 i = 0; i < PACKETS_PER_THREAD; i++) {
    packet sent(PACKET_LENGTH);
    transmit(dev, sent);
  }
}

double packets_per_second(net_device& dev, unsigned threads) {
  const u64 before = statistics(dev).tx_packets;
  const auto start = std::chrono::steady_clock::now();
  // The explicit async policy matters: a deferred task would run only inside `get`, one after the
  // other, and four threads would measure like one.
  std::vector<std::future<void>> senders(threads);
  for (unsigned cpu = 0; cpu < threads; cpu++)
    senders[cpu] = std::async(std::launch::async, send_packets, std::ref(dev), cpu);
  // `get` waits for the sender and rethrows its exception. The clock stops after the slowest one.
  for (std::future<void>& sender : senders) sender.get();
  const std::chrono::duration<double> time = std::chrono::steady_clock::now() - start;

  const u64 counted = statistics(dev).tx_packets - before;
  // A rate counts only if the device's own statistics saw each packet. Four threads must add
  // exactly 80,000,000, and if they took 2 seconds, the result is 40 million a second.
  if (counted != threads * PACKETS_PER_THREAD) throw host::failure("packets were lost");
  return counted / time.count();
}

// The best round is the one that other programs disturbed least.
void run(const host::path& module_file) {
  const load_result result = load_into_process(host::read_file(module_file), "");
  if (result.loaded == nullptr) throw host::failure(result.reason);
  net_device& dev = *find_device("dummy0");
  double one = 0, four = 0;
  // The two measurements alternate, so a slow spell of the machine is likely to touch both and not
  // only one side of the ratio.
  for (int round = 0; round < ROUNDS; round++) {
    one = max(one, packets_per_second(dev, 1));
    four = max(four, packets_per_second(dev, 4));
  }
  row("dummy_xmit on one thread: million packets a second", one / 1e6, 1);
  row("  on four threads", four / 1e6, 1);
  // If one thread reaches 10 million a second, four together need 35 million. A miss does not stop
  // the run but makes `verdict` return 1.
  row("  four over one", four / one, 2, {limit::at_least, 3.5});
}

}  // namespace
}  // namespace boot::test

int main(int argc, char** argv) {
  try {
    if (argc != 2) throw boot::host::failure("usage: bench-transmit MODULE");
    boot::test::run(argv[1]);
    return boot::test::verdict();
  } catch (const std::exception& reason) {
    std::fflush(stdout);  // the rows so far come first
    std::cerr << reason.what() << "\n";
    return 1;
  }
}
