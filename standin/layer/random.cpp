// Random bytes, from a linear congruential generator.
#include "kernel/random.h"

#include "standin/layer/layer.h"

using namespace standin;

namespace {

constexpr u64 MULTIPLIER = 6364136223846793005;

u64 state;

}  // namespace

void standin::seed_random(u64 seed) { state = seed; }

void boot::get_random_bytes(void* buffer, size_t size) {
  for (size_t i = 0; i < size; i++) {
    state = state * MULTIPLIER + 1;
    static_cast<u8*>(buffer)[i] = state >> 56;  // the low bits repeat soon
  }
}
