// Opening the A20 gate.
#include "setup/a20.h"

#include "arch/real_mode.h"
#include "setup/bios.h"
#include "setup/console.h"

namespace boot::setup {
namespace {

constexpr u16 DELAY_PORT = 0x80;
constexpr u16 BIOS_ENABLE_A20 = 0x2401;

constexpr u16 KBC_DATA_PORT = 0x60;
constexpr u16 KBC_STATUS_PORT = 0x64;
constexpr u16 KBC_COMMAND_PORT = 0x64;
constexpr u8 KBC_OUTPUT_FULL = 0x01;
constexpr u8 KBC_INPUT_FULL = 0x02;
constexpr u8 KBC_FLOATING = 0xff;
constexpr u8 KBC_WRITE_OUTPUT_PORT = 0xd1;
constexpr u8 KBC_OUTPUT_A20_ON = 0xdf;
constexpr u8 KBC_NULL_COMMAND = 0xff;
constexpr int KBC_MAX_READS = 100000;
constexpr int KBC_MAX_FLOATING_READS = 32;

constexpr u16 FAST_GATE_PORT = 0x92;
constexpr u8 FAST_GATE_RESET = 0x01;
constexpr u8 FAST_GATE_A20 = 0x02;

constexpr int PASSES = 255;
constexpr int SHORT_TEST = 32;
constexpr int LONG_TEST = 0x200000;  // a gate may take its time

// An interrupt vector that the BIOS does not use, and the word 1 MiB above it.
constexpr arch::far_pointer TEST_WORD{.offset = 0x200, .segment = 0};
constexpr arch::far_pointer TEST_WORD_MIRROR{.offset = 0x210, .segment = 0xffff};

// Returns 0 when the keyboard controller can take a byte, or -1 if it is stuck or absent.
int kbc_wait_empty() {
  int floating_reads = 0;
  for (int reads = 0; reads < KBC_MAX_READS; reads++) {
    io_delay();
    const u8 status = setup_port_io_ops.read(KBC_STATUS_PORT);
    if (status == KBC_FLOATING && ++floating_reads == KBC_MAX_FLOATING_READS) return -1;
    if ((status & KBC_OUTPUT_FULL) != 0) {
      io_delay();
      static_cast<void>(setup_port_io_ops.read(KBC_DATA_PORT));
    } else if ((status & KBC_INPUT_FULL) == 0) {
      return 0;
    }
  }
  return -1;
}

// Whether the gate is open, or opens within so many probes.
bool a20_test(int probes) {
  const u32 saved = arch::read_far32(TEST_WORD);
  bool open = false;
  for (u32 value = saved; probes > 0 && !open; probes--) {
    arch::write_far32(TEST_WORD, ++value);
    io_delay();
    open = arch::read_far32(TEST_WORD_MIRROR) != value;
  }
  arch::write_far32(TEST_WORD, saved);
  return open;
}

void kbc_write(u8 value, u16 port) {
  setup_port_io_ops.write(value, port);
  kbc_wait_empty();
}

void open_through_keyboard_controller() {
  kbc_wait_empty();
  kbc_write(KBC_WRITE_OUTPUT_PORT, KBC_COMMAND_PORT);
  kbc_write(KBC_OUTPUT_A20_ON, KBC_DATA_PORT);
  kbc_write(KBC_NULL_COMMAND, KBC_COMMAND_PORT);  // ends the sequence where a USB controller emulates it
}

void open_fast_gate() {
  const u8 control = setup_port_io_ops.read(FAST_GATE_PORT);
  setup_port_io_ops.write((control & ~FAST_GATE_RESET) | FAST_GATE_A20, FAST_GATE_PORT);
}

// From the gentlest way to the riskiest.
bool try_each_way() {
  if (a20_test(SHORT_TEST)) return true;

  bios_call(BIOS_SYSTEM, BIOS_ENABLE_A20);
  if (a20_test(SHORT_TEST)) return true;

  // The BIOS's own command may have been stuck behind a byte that the wait takes out of the controller.
  const bool controller_ok = kbc_wait_empty() == 0;
  if (a20_test(SHORT_TEST)) return true;

  if (controller_ok) {
    open_through_keyboard_controller();
    if (a20_test(LONG_TEST)) return true;
  }

  open_fast_gate();
  return a20_test(LONG_TEST);
}

}  // namespace

void io_delay() { setup_port_io_ops.write(0, DELAY_PORT); }

int a20_enable() {
  for (int pass = 0; pass < PASSES; pass++)
    if (try_each_way()) return 0;
  return -1;
}

}  // namespace boot::setup
