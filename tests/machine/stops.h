// Stopping a machine at places in its code and reading the whole processor there: the rules about registers,
// flags, segments and descriptor tables hold where control changes hands, and TCG runs on through much that
// hardware refuses, so a boot that still works proves little. No instruction is stepped: each stop is a
// breakpoint that is cleared before the machine goes on.
#pragma once

#include "image/elf_file.h"
#include "tests/machine/confidential/gdb_stub.h"

namespace boot::test {

struct segment_state {
  u64 selector, base, limit;
  u32 flags;  // the descriptor's upper word without its base bits, as QEMU shows it

  bool operator==(const segment_state&) const = default;
};

// The processor as QEMU's monitor describes it.
struct processor_state {
  // By the names of 64-bit mode (RAX, RIP, RFL) in every mode, and CR0, CR3, CR4, EFER, A20, CPL ...
  std::map<std::string, u64> registers;
  // CS, DS, ES, FS, GS, SS, LDT and TR; GDT and IDT with their base and limit.
  std::map<std::string, segment_state> segments;
  std::string text;

  u64 operator[](const std::string& name) const;
  [[nodiscard]] const segment_state& segment(const std::string& name) const;

  // Linear addresses.
  [[nodiscard]] u64 place() const;
  [[nodiscard]] u64 stack() const;
};

processor_state parse_processor_state(const std::string& info_registers);

// The address of the one place in `range` of the file's sections where `code` lies.
u64 code_at(const host::elf_file& file, memory_range range, const host::bytes& code);

// Collects what differs from what belongs, so that a fault at every stop reads as one short list.
struct differences {
  void check(const std::string& what, u64 got, u64 expected);

  std::string text;
  unsigned count = 0;
};

class stopping_guest {
 public:
  // Held before its first instruction.
  explicit stopping_guest(boot_plan plan);

  // Runs until the processor is about to execute the instruction at one of these linear addresses, none of
  // which may be where it is now. Returns the index of that address.
  size_t run_to(const std::vector<u64>& places);
  void run_to(u64 place) { run_to(std::vector{place}); }

  [[nodiscard]] const processor_state& state() const { return state_; }

  // Where the call that is about to start returns to: the word of `width` bytes on the stack, in CS.
  [[nodiscard]] u64 return_place(unsigned width);

  // Physical memory.
  host::bytes read(u64 address, u64 size) { return stub_.read(address, size); }
  template <typename T>
  T read(u64 address) {
    return host::record_at<T>(read(address, sizeof(T)), 0);
  }
  void write(u64 address, host::byte_span data) { stub_.write(address, data); }

  // Changes the processor before the machine goes on, as a party that has just had control may: general
  // registers and RFL by the names of 64-bit mode (outside 64-bit mode only the low halves of the first
  // eight), CR0, CR3, CR4 and EFER. The machine must take each value as it is given.
  void write(const std::map<std::string, u64>& values);

  // Lets the machine go on by itself.
  guest& detach();

 private:
  host::scratch_folder folder_;
  guest machine_;
  gdb_stub stub_;
  processor_state state_;
};

// Where the processor comes back to 64-bit mode from outside it, hardware leaves R8 to R15 and the upper
// halves of the other general registers undefined, and TCG keeps them. Each gets rubbish of its own here, but
// for the registers in `except`, whose upper halves the code at that place may take to be zero or as they
// were: those get the one of the two that is asked for.
enum class upper_half { rubbish, zero, kept };
void spoil_landing(stopping_guest& machine, const std::map<std::string, upper_half>& except = {});

// Visits places in whatever order the machine gets to them, each the first time only. A visit may ask for
// more places, such as where a call returns to.
class stop_table {
 public:
  using visit = std::function<void(const processor_state& now)>;
  using visit_call = std::function<void(const processor_state& called, const processor_state& back)>;

  explicit stop_table(stopping_guest& machine) : machine_(machine) {}

  void at(u64 place, const visit& what);

  // At the start of a call to `place`, whose return address is a word of `width` bytes, and where it returns.
  void around(u64 place, unsigned width, const visit_call& what);

  // Runs to `place`, which is visited last: the machine must have got to every other place before.
  void run_until(u64 place, const visit& what);

 private:
  stopping_guest& machine_;
  std::multimap<u64, visit> visits_;
};

}  // namespace boot::test
