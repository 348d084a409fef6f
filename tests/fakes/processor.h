// The fake processor behind `arch/cpu.h`. A test sets its members, runs shipped code and reads them again.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "arch/cpu.h"

namespace boot::fake {

// Thrown by `arch::halt_forever`.
struct halted {};

// Thrown where the real hardware, firmware or hypervisor would refuse what the code did.
struct refused : std::logic_error {
  using std::logic_error::logic_error;
};

struct port_write {
  u16 port;
  u16 value;
  bool operator==(const port_write&) const = default;
};

// A 16550 serial port. By default it sends each byte at once, as QEMU's does.
struct uart {
  u8 line_control = 0;
  u8 modem_control = 0;
  u8 interrupt_enable = 0;
  u8 fifo_control = 0;
  u16 divisor = 0;
  bool transmitter_stuck = false;

  // After a byte is written, the line status shows the holding register full for this many reads, and then
  // the shift register busy for as many more, as a real port at a low rate would.
  unsigned holding_reads = 0;
  unsigned shifting_reads = 0;
  // Data ready and the receive errors (overrun, parity, framing, break) that a line with traffic on it shows.
  // Reading the line status clears the errors, not data ready.
  u8 receive_status = 0;

  unsigned status_reads = 0;
  unsigned overruns = 0;  // bytes written while the holding register was still full: the earlier one is lost
  std::string sent;

  u8 read(u16 offset);
  void write(u16 offset, u8 value);

 private:
  unsigned holding_left_ = 0;
  unsigned shifting_left_ = 0;
};

class platform;

struct processor {
  // A 64-bit processor with a time-stamp counter and nothing optional.
  processor();

  // By leaf and subleaf; a leaf with only subleaf 0 ignores ECX. Any other leaf reads as zeros.
  std::map<std::pair<u32, u32>, arch::cpuid_result> cpuid;
  unsigned cpuid_count = 0;
  std::function<void()> on_cpuid;
  bool has_fpu = true;
  u64 flags = 0x2;
  u64 changeable_flags = U32_MAX;

  // Any other register is refused, as with #GP.
  std::map<u32, u64> msrs;
  std::function<void(u32 msr, u64 value)> after_msr_write;

  u64 cr0 = 0, cr2 = 0, cr3 = 0, cr4 = 0, xcr0 = 1;
  desc_ptr gdt{}, idt{};
  u64 time_stamp = 0;
  std::deque<u64> random_numbers;  // RDRAND fails when these have run out
  unsigned rdrand_failures = 0;    // and this often before it delivers one, as a drained source does

  // The serial ports are there by their base. Other ports go to the two hooks, or float.
  std::map<u16, uart> uarts = {{0x3f8, {}}, {0x2f8, {}}, {0x3e8, {}}};
  std::function<u8(u16 port)> read_port;
  std::function<void(port_write)> write_port;
  std::vector<port_write> port_writes;

  // Physical memory below 1 MiB and the 64 KiB that real mode reaches above it. Any other address is a host
  // pointer.
  std::vector<u8>& low_memory;

  std::function<void(u64 address)> on_touch;
  std::function<void(u64 page)> on_cache_flush;

  unsigned pauses = 0;
  std::function<void()> after_cr3_write;

  // Called in the middle of a paging-depth switch, once CR3 and CR4 have changed.
  std::function<void(u64 copy)> on_trampoline;

  // Set while a `confidential_guest` exists.
  fake::platform* platform = nullptr;

  [[nodiscard]] arch::cpuid_result leaf(u32 leaf, u32 subleaf) const;
  void add_rdrand();
  void add_five_levels();
};

processor& cpu();

}  // namespace boot::fake
