// QEMU's gdb stub as unsteady as it may be, for the harness to hold against. It sits between the harness and
// QEMU and answers some requests itself:
// - the first single step, and one in five after it, with a stop although no instruction ran, as QEMU does
//   when the processor is kicked before the one-instruction block runs;
// - the first resume while memory is watched, and one in five after it, with a stop for the watchpoint set
//   last, of its kind, that no access of the watched bytes caused, as one next to them may;
// and it hands every answer of QEMU's over in two pieces, and the second half of a stop late.
#pragma once

#include <atomic>
#include <thread>

#include "tests/machine/confidential/gdb_stub.h"

namespace boot::test {

class unsteady_stub {
 public:
  // Serves `socket` for the harness, and talks to QEMU's stub at `qemu_socket`.
  unsteady_stub(const host::path& socket, const host::path& qemu_socket);
  ~unsteady_stub();
  unsteady_stub(const unsteady_stub&) = delete;
  unsteady_stub& operator=(const unsteady_stub&) = delete;

  // What was answered without QEMU.
  [[nodiscard]] unsigned unrun_steps() const { return unrun_steps_; }
  [[nodiscard]] unsigned false_watch_stops() const { return false_watch_stops_; }

 private:
  void serve(const host::path& qemu_socket);
  void relay(int harness, int qemu);
  [[nodiscard]] std::string answer_itself(const std::string& request);

  int listener_;
  std::atomic<bool> ending_ = false;
  std::thread server_;

  // Only the server touches these until it ends.
  std::string last_stop_ = "T05thread:01;";
  std::vector<std::string> watched_;  // each watchpoint as "watch:addr,length" or "awatch:addr,length"
  unsigned steps_ = 0, resumes_ = 0;
  std::atomic<unsigned> unrun_steps_ = 0, false_watch_stops_ = 0;
};

}  // namespace boot::test
