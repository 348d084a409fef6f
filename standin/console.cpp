// The stand-in kernel's report on the first serial port, and its end.
#include "standin/console.h"

#include "build_settings.h"
#include "efistub/format.h"
#include "standin/verdict.h"
#include "unpacker/runtime/uart.h"

namespace standin {
namespace {

using namespace boot;

constexpr u16 SERIAL_PORT = 0x3f8;
constexpr port_hooks PLAIN_IO{};

bool anything_wrong;

void write(const char* text) {
  for (; *text != '\0'; text++) {
    if (*text == '\n') uart_write(PLAIN_IO, SERIAL_PORT, '\r');
    uart_write(PLAIN_IO, SERIAL_PORT, *text);
  }
}

}  // namespace

void start_report() {
  uart_program(PLAIN_IO, {SERIAL_PORT, 115200});
  write("\n");
  write(REPORT_TITLE);
  write(KERNEL_RELEASE "\n");
}

void report(const char* name, const char* format, ...) {
  char value[2304];
  va_list args;
  va_start(args, format);
  vsnprintf(value, sizeof value, format, args);
  va_end(args);
  const char* const pieces[] = {"  ", name, ": ", value, "\n"};
  for (const char* piece : pieces) write(piece);
}

bool expect(bool condition, const char* problem) {
  if (!condition) report("WRONG", "%s", problem);
  anything_wrong |= !condition;
  return condition;
}

void finish_report() {
  write(VERDICT_PREFIX);
  write(anything_wrong ? "wrong\n" : "right\n");
  arch::out8(anything_wrong ? EXIT_BOOT_WRONG : EXIT_BOOT_RIGHT, EXIT_PORT);
  arch::halt_forever();
}

}  // namespace standin
