// A machine in QEMU. Whatever does not happen in time throws, with the serial output so far.
#pragma once

#include <chrono>
#include <functional>
#include <map>

#include "bootparam.h"
#include "tests/machine/roads.h"
#include "x86.h"

namespace boot::test {

// What the stand-in kernel printed.
struct report {
  std::string text;
  std::multimap<std::string, std::string> values;
  bool right;

  // The first value of that name; empty without one.
  [[nodiscard]] std::string operator[](const std::string& name) const;
  [[nodiscard]] u64 number(const std::string& name) const;
};

// How long a wait for a machine may take, from now. A busy host keeps QEMU waiting for a processor, and that
// time is not held against the machine: only the time in which QEMU could have run counts.
class patience {
 public:
  explicit patience(pid_t qemu);

  [[nodiscard]] bool lasts() const;

 private:
  [[nodiscard]] std::chrono::nanoseconds kept_waiting() const;

  pid_t qemu_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::nanoseconds kept_waiting_before_;
};

// A connection to one of QEMU's sockets.
class socket_stream {
 public:
  explicit socket_stream(pid_t qemu) : qemu_(qemu) {}
  ~socket_stream();
  socket_stream(const socket_stream&) = delete;
  socket_stream& operator=(const socket_stream&) = delete;

  // False while nobody listens there.
  bool connect(const host::path& socket);
  [[nodiscard]] bool connected() const { return descriptor_ >= 0; }
  void send(std::string_view data) const;

  // Everything up to and including `end`.
  std::string receive_until(std::string_view end);
  std::string receive_exactly(size_t length);

 private:
  void receive(const std::function<bool()>& enough);

  pid_t qemu_;
  int descriptor_ = -1;
  std::string received_;
};

class guest {
 public:
  explicit guest(const boot_plan& plan);

  // The first serial port's output so far, without carriage returns.
  [[nodiscard]] std::string serial() const;

  [[nodiscard]] pid_t qemu() const { return qemu_.id(); }

  void wait_until(const std::string& what, const std::function<bool()>& condition);

  // Returns all of the serial output.
  std::string wait_for(const std::string& text);

  // The stand-in kernel then halts, so that its memory can be read, unless QEMU has its exit device.
  report wait_for_report();

  // Until the processor sits in HLT with interrupts off. Returns the monitor's view of its registers.
  std::string wait_for_halt();

  // Returns QEMU's exit status.
  int wait_for_exit();

  // Runs a command of QEMU's monitor and returns its answer.
  std::string monitor(const std::string& command);

  host::bytes read(u64 physical_address, u64 size);

  template <typename T>
  T read(u64 physical_address) {
    return host::record_at<T>(read(physical_address, sizeof(T)), 0);
  }

  boot_params params(const report& handed_over) {
    return read<boot_params>(handed_over.number("boot_params"));
  }

  // The characters of the colour text screen, line by line, without trailing spaces.
  std::string text_screen(unsigned columns = 80, unsigned lines = 25);

 private:
  host::scratch_folder folder_;
  host::child_process qemu_;
  socket_stream monitor_{qemu()};
};

// One register out of the answer to "info registers".
u64 register_value(const std::string& registers, const std::string& name);

}  // namespace boot::test
