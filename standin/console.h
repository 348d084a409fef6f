// The stand-in kernel's report on the first serial port, and its end.
#pragma once

namespace standin {

void start_report();

// One line, "  name: value".
[[gnu::format(printf, 2, 3)]] void report(const char* name, const char* format, ...);

// Notes in the report that something is wrong unless `condition` holds, and returns it.
bool expect(bool condition, const char* problem);

// Prints the verdict and ends QEMU with it. Without QEMU's exit device the processor just halts.
[[noreturn]] void finish_report();

}  // namespace standin
