// What every fuzzer uses.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>

namespace boot::test {

inline void require(bool condition, const char* rule) {
  if (condition) return;
  std::fprintf(stderr, "broken rule: %s\n", rule);
  std::abort();
}

// Each fuzzer defines this.
void fuzz(FuzzedDataProvider& input);

}  // namespace boot::test

// NOLINTNEXTLINE(misc-definitions-in-headers): each program includes this header once
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  boot::test::fuzz(input);
  return 0;
}
