// Random numbers for the load addresses.
#include "unpacker/random.h"

#include "arch/cpu.h"
#include "build_settings.h"
#include "unpacker/console.h"
#include "unpacker/cpu_features.h"
#include "unpacker/params.h"

namespace boot {
namespace {

constexpr char build_banner[] = BUILD_BANNER;

constexpr unsigned RDRAND_TRIES = 10;
constexpr u64 MIX_MULTIPLIER = 0x5d6008cbf3848dd3;

constexpr u16 TIMER_COUNTER0 = 0x40;
constexpr u16 TIMER_CONTROL = 0x43;
constexpr u8 TIMER_READ_BACK_COUNTER0 = 0xc2;
constexpr u8 TIMER_STATUS_NULL_COUNT = 0x40;

u64 hash_words(u64 hash, const void* data, size_t size) {
  for (size_t offset = 0; offset + sizeof(u64) <= size; offset += sizeof(u64))
    hash = (hash >> 7 | hash << 57) ^ load<u64>(static_cast<const u8*>(data) + offset);
  return hash;
}

bool mix_rdrand(u64& hash) {
  if (!has_cpu_feature(FEATURE_RDRAND)) return false;
  for (unsigned i = 0; i < RDRAND_TRIES; i++) {
    u64 value;
    if (!arch::rdrand(value)) continue;
    hash ^= value;
    return true;
  }
  return false;
}

u16 read_interval_timer() {
  for (;;) {
    port_io_ops.write(TIMER_READ_BACK_COUNTER0, TIMER_CONTROL);
    const u8 status = port_io_ops.read(TIMER_COUNTER0);
    const u8 low = port_io_ops.read(TIMER_COUNTER0);
    const u8 high = port_io_ops.read(TIMER_COUNTER0);
    if ((status & TIMER_STATUS_NULL_COUNT) == 0) return high << 8 | low;
  }
}

}  // namespace

u64 kaslr_get_random_long(const char*) {
  u64 hash = hash_words(0, build_banner, sizeof build_banner - 1);
  hash = hash_words(hash, active_boot_params, sizeof(boot_params));

  const bool had_rdrand = mix_rdrand(hash);
  if (has_cpu_feature(FEATURE_TSC))
    hash ^= arch::rdtsc();
  else if (!had_rdrand)
    hash ^= read_interval_timer();

  // Folding the two halves of a wide product lets every input bit reach the low bits.
  const auto product = static_cast<unsigned __int128>(hash) * MIX_MULTIPLIER;
  return static_cast<u64>(product) + static_cast<u64>(product >> 64);
}

}  // namespace boot
