// One line of the benchmarks' table.
#pragma once

#include <cstdio>

namespace boot::test {

inline void row(const char* figure, double value, int decimals, const char* limit = "") {
  std::printf("%-62s %12.*f  %s\n", figure, decimals, value, limit);
}

}  // namespace boot::test
