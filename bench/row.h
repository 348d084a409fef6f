// One line of the benchmarks' table, and whether its figure keeps to its limit.
#pragma once

#include <cstdio>

namespace boot::test {

struct limit {
  enum { none, at_most, at_least } kind = none;
  double value = 0;
};

inline int limits_passed = 0;

inline void row(const char* figure, double value, int decimals, limit bound = {}) {
  const bool kept = bound.kind == limit::none ||
                    (bound.kind == limit::at_most ? value <= bound.value : value >= bound.value);
  char shown[32] = "";
  if (bound.kind != limit::none)
    std::snprintf(shown, sizeof shown, "%s%g", bound.kind == limit::at_least ? "at least " : "", bound.value);
  std::printf("%-62s %12.*f  %s%s\n", figure, decimals, value, shown, kept ? "" : "  beyond it");
  if (!kept) limits_passed++;
}

// What a benchmark's main returns. The table goes to the standard output, which a pipe or a file holds back
// until it is flushed, so the summary waits for it.
inline int verdict() {
  std::fflush(stdout);
  if (limits_passed == 0) return 0;
  std::fprintf(stderr, "%d figure(s) beyond their limit\n", limits_passed);
  return 1;
}

}  // namespace boot::test
