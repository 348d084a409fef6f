// The shipped file in QEMU as a confidential guest. A breakpoint lies on every instruction that such a
// guest's processor would treat differently, and the platform model answers for it.
#pragma once

#include <set>

#include "image/elf_file.h"
#include "tests/fakes/confidential_guest.h"
#include "tests/machine/confidential/gdb_stub.h"
#include "tests/machine/confidential/guest_instruction.h"
#include "tests/machine/confidential/unsteady_stub.h"
#include "tests/machine/stops.h"

namespace boot::test {

class modelled_guest : public fake::guest_memory {
 public:
  // QEMU's MMU ignores the bits from 52 to 62, so page tables that carry one of them run. This one is odd,
  // so that a mask that drops bit 0 of the position shows.
  static constexpr unsigned CBIT_POSITION = 53;
  static constexpr unsigned LOWEST_CBIT_POSITION = 52, HIGHEST_CBIT_POSITION = 62;

  // The calling area lies in the next 2 MiB, so that the first SVSM call takes a page fault inside a #VC.
  static constexpr u64 BLOB_ADDRESS = 200 * MIB - fake::platform::CALLING_AREA;

  // With this set in the environment, the guest talks to QEMU through an unsteady stub.
  static constexpr const char* UNSTEADY_STUB = "UNSTEADY_GDB_STUB";

  // Stops at the image's entry. `road` is "entry32" or "entry64".
  modelled_guest(fake::guest_kind kind, const std::string& road, const std::string& cmdline,
                 unsigned cbit_position = CBIT_POSITION);

  // Describes whole 2 MiB units as unaccepted in a table of the firmware's. Returns the address of its
  // bitmap.
  u64 leave_unaccepted(memory_range range);

  // Records the value after every store that the image makes to the watched bytes of its checks of the
  // encryption bit in `cbit_check_values`, whatever it stores.
  void watch_cbit_checks();

  // Makes each of those values read back as another.
  void garble_cbit_checks();

  // The first time the processor gets to `address`, `at` sees the whole processor there, before it runs
  // what is there. What it changes in `registers` the processor takes over.
  void stop_at(u64 address, const std::function<void(const processor_state&)>& at);

  // Returns true at the jump into the kernel, and false at a halt.
  bool run();

  // Null unless the guest talks through an unsteady stub.
  [[nodiscard]] const unsteady_stub* unsteady() const { return unsteady_.get(); }

  // Takes the stub's word that each step ran, as a harness that does not hold against it would.
  void take_steps_on_trust() { stub_.take_steps_on_trust(); }

  // From that jump on the machine is an ordinary one.
  report run_kernel();

  // Where a symbol of the image is before the self-relocation, and after it.
  [[nodiscard]] u64 loaded(std::string_view symbol) const;
  [[nodiscard]] u64 relocated(std::string_view symbol) const { return copy_ + image_.symbol_value(symbol); }

  host::bytes read(u64 address, u64 size) override { return stub_.read(address, size); }
  void write(u64 address, host::byte_span data) override { stub_.write(address, data); }

 private:
  enum class instruction {
    cpuid,
    rdtsc,
    rdrand_eax,
    rdrand_edx,
    rdrand_rdx,
    port_io,
    rdmsr,
    wrmsr,
    vmgexit,
    pvalidate,
    rmpadjust,
    tdcall,
    halt
  };
  struct site {
    instruction what;
    u8 length;
  };

  // A #VC that the handler has not given back yet.
  struct vc_return {
    machine_registers raised;
    guest_instruction faulting;
  };

  paging page_tables() override;
  void hand_over_blob();
  void find_sites();
  void watch_trampoline_copy(u64 copy);
  [[nodiscard]] const site* site_at(u64 address) const;
  [[nodiscard]] bool wide() const;
  std::optional<guest_instruction> instruction_at(u64 address);
  std::vector<guest_instruction> instructions_ending_at(u64 end);
  std::vector<guest_instruction> touchers_before_stop();
  void notice(const std::vector<guest_instruction>& ran);
  void read_registers();
  void write_registers();
  void carry_out();
  void follow_relocation();
  void step();
  void execute(site here);
  bool emulate(instruction what);
  void call_tdx_module();
  void call_hypervisor();
  void raise_vc(u64 exit_code);
  bool notice_vc_return();
  void check_vc_return(const vc_return& vc) const;
  [[nodiscard]] u64 running_copy() const;
  bool visit_stops();

  const host::elf_file image_{host::read_file(built("bootimage.elf"))};
  const host::scratch_folder folder_;

 public:
  fake::platform platform;
  guest machine;
  machine_registers registers{};       // at the last stop
  std::set<u64> vc_entries;            // where a #VC entered the image
  std::vector<u64> cbit_check_values;  // as stored
  bool intercepts_msr_reads = false;   // as a hypervisor may, so that RDMSR raises #VC too
  std::set<u32> modelled_msrs;         // answered by the model's processor, besides the platform's own

  // As a processor may, RDRAND fails every other time, leaving 0; otherwise it gives this.
  static constexpr u64 RDRAND_VALUE = 0x1234abcd9876fedc;
  bool rdrand_fails_every_other_time = false;

 private:
  std::multimap<u64, std::function<void(const processor_state&)>> stops_;
  std::unique_ptr<unsteady_stub> unsteady_;
  gdb_stub stub_;
  u64 params_ = 0;
  u64 copy_ = 0;
  std::vector<memory_range> cbit_watches_;
  bool garbles_ = false;
  bool rdrand_failed_ = false;
  std::map<u64, site> sites_;             // by their distance from `_head`
  std::map<u64, site> trampoline_sites_;  // by their distance from the start of the paging trampoline
  std::map<u64, site> copied_sites_;      // by their address in the trampoline's copy
  std::set<u64> code_symbols_;            // by their distance from `_head`
  memory_range unaccepted_{};             // while it is watched, for every access
  // The processor as it was when the model last carried out one of its instructions, until it is seen
  // elsewhere.
  std::optional<general_registers> carried_out_from_;
  std::vector<vc_return> vc_returns_;
};

}  // namespace boot::test
