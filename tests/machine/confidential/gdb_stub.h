// Stopping and steering a machine through QEMU's gdb stub.
#pragma once

#include "tests/machine/guest.h"

namespace boot::test {

// In the stub's order, which has these widths in every processor mode.
struct [[gnu::packed]] general_registers {
  u64 rax, rbx, rcx, rdx, rsi, rdi, rbp, rsp, r8, r9, r10, r11, r12, r13, r14, r15, rip;
  u32 flags;

  bool operator==(const general_registers&) const = default;
};

// RAX to R15 by the names of 64-bit mode, in the stub's order.
struct general_register {
  const char* name;
  u64 general_registers::*field;
};
inline constexpr general_register GENERAL_REGISTERS[] = {
    {"RAX", &general_registers::rax}, {"RBX", &general_registers::rbx}, {"RCX", &general_registers::rcx},
    {"RDX", &general_registers::rdx}, {"RSI", &general_registers::rsi}, {"RDI", &general_registers::rdi},
    {"RBP", &general_registers::rbp}, {"RSP", &general_registers::rsp}, {"R8", &general_registers::r8},
    {"R9", &general_registers::r9},   {"R10", &general_registers::r10}, {"R11", &general_registers::r11},
    {"R12", &general_registers::r12}, {"R13", &general_registers::r13}, {"R14", &general_registers::r14},
    {"R15", &general_registers::r15}};

struct [[gnu::packed]] machine_registers : general_registers {
  u32 cs, ss, ds, es, fs, gs;
  u64 fs_base, gs_base, kernel_gs_base, cr0, cr2, cr3, cr4;
};

// A packet of the remote protocol: "$", the body, "#" and two hex digits of its checksum.
std::string gdb_packet(std::string_view body);

// Why the processor stopped.
enum class stop { breakpoint, watched };

class gdb_stub {
 public:
  gdb_stub(guest& machine, const host::path& socket);

  machine_registers registers();
  void set_registers(const general_registers& values);
  // One register by its number in the stub's order, such as a control register, which the general ones do not
  // include; the order goes on after CR4 with CR8 and EFER.
  static constexpr unsigned EFER = 32;
  u64 read_register(unsigned index);
  void write_register(unsigned index, u64 value);

  // Physical memory.
  host::bytes read(u64 address, u64 size);
  void write(u64 address, host::byte_span data);

  void set_breakpoint(u64 address);
  void clear_breakpoint(u64 address);
  void watch_writes(memory_range range, bool on = true);
  // Reads as well as writes.
  void watch_accesses(memory_range range, bool on = true);

  // Runs to the next stop. A watchpoint may also stop it for an access next to the watched bytes.
  stop resume();

  // Runs one instruction, which must change some register. The stub may answer a step without having run
  // it, so it is asked again until one has.
  stop step();

  // From now on asks for each step once, and takes the answer as it comes.
  void take_steps_on_trust() { trusts_steps_ = true; }

  // Lets the machine run on without any stops.
  void detach();

 private:
  std::string ask(const std::string& request);
  void order(const std::string& request);
  stop stopped(const std::string& request);
  void describe_registers();

  socket_stream stream_;
  bool trusts_steps_ = false;
  bool described_ = false;
};

}  // namespace boot::test
