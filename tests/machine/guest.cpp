// A machine in QEMU.
#include "tests/machine/guest.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "standin/verdict.h"

namespace boot::test {
namespace {

using namespace std::chrono_literals;

// Far more than any boot takes, in the time that QEMU gets a processor.
constexpr std::chrono::nanoseconds PATIENCE = 120s;

// How often a wait looks again.
constexpr std::chrono::milliseconds GLANCE = 10ms;
// Every answer of the monitor is read up to this prompt, so its trailing space counts.
constexpr std::string_view MONITOR_PROMPT = "(qemu) ";

words qemu_command(const boot_plan& plan, const host::scratch_folder& folder) {
  // An empty file lets serial() read from the start, even before QEMU has opened it.
  host::write_file(folder / "serial", {});
  // With -no-reboot a reset of the guest ends QEMU, which wait_for_exit() can see; wait=off starts
  // the machine before anyone connects to the monitor.
  return words{"qemu-system-x86_64", "-accel", "tcg",  "-nodefaults", "-no-reboot",
               "-display",           "none",   "-vga", "std"} +
         words{"-cpu", plan.cpu, "-m", std::to_string(plan.memory_mib)} +
         words{"-serial", "file:" + (folder / "serial").string()} +
         words{"-monitor", "unix:" + (folder / "monitor").string() + ",server=on,wait=off"} +
         road_options(plan, folder) + plan.qemu_options;
}

}  // namespace

// A missing name gives an empty string; of several values under one name, the first counts.
std::string report::operator[](const std::string& name) const {
  return values.contains(name) ? values.lower_bound(name)->second : "";
}

u64 report::number(const std::string& name) const {
  if (!values.contains(name)) throw host::failure("the report has no " + name + ":\n" + text);
  // Base 0 goes by the prefix: "0x10" is 16, "10" is 10 and "010" is 8.
  return std::stoull((*this)[name], nullptr, 0);
}

socket_stream::~socket_stream() {
  if (connected()) close(descriptor_);
}

// Failure is only a false result, so that guest::monitor() can try again, with a new descriptor,
// until QEMU listens.
bool socket_stream::connect(const host::path& socket) {
  sockaddr_un address{.sun_family = AF_UNIX};
  // copy() writes no terminator; the zeroed last byte of the address provides it.
  socket.string().copy(address.sun_path, sizeof address.sun_path - 1);
  const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
    descriptor_ = descriptor;
  else
    close(descriptor);
  return connected();
}

void socket_stream::send(std::string_view data) const {
  // Without MSG_NOSIGNAL, a QEMU that has gone would kill the test by SIGPIPE instead of giving an
  // error.
  if (::send(descriptor_, data.data(), data.size(), MSG_NOSIGNAL) != std::ssize(data))
    throw host::failure("QEMU has closed its socket");
}

// Bytes past the end mark stay in received_ for the next call: "a\nb" read until "\n" gives "a\n"
// and keeps "b".
std::string socket_stream::receive_until(std::string_view end) {
  receive([&] { return received_.find(end) != std::string::npos; });
  std::string answer = received_.substr(0, received_.find(end) + end.size());
  received_.erase(0, answer.size());
  return answer;
}

std::string socket_stream::receive_exactly(size_t length) {
  receive([&] { return received_.size() >= length; });
  std::string answer = received_.substr(0, length);
  received_.erase(0, length);
  return answer;
}

// Bytes already held may be enough, and then the socket isn't touched. Patience is checked only
// when a glance brings nothing.
void socket_stream::receive(const std::function<bool()>& enough) {
  const patience waiting(qemu_);
  while (!enough()) {
    pollfd readable{.fd = descriptor_, .events = POLLIN};
    if (poll(&readable, 1, GLANCE.count()) == 0) {
      if (!waiting.lasts()) throw host::failure("QEMU does not answer");
      continue;
    }
    char chunk[4096];
    const ssize_t length = recv(descriptor_, chunk, sizeof chunk, 0);
    if (length <= 0) throw host::failure("QEMU has closed its socket");
    received_.append(chunk, length);
  }
}

// kept_waiting() reads qemu_, which must therefore be initialized first.
patience::patience(pid_t qemu) : qemu_(qemu), kept_waiting_before_(kept_waiting()) {}

// Time without a processor is taken off: after 150 s, of which 40 s were spent waiting for one,
// 110 s count and the patience lasts.
bool patience::lasts() const {
  return std::chrono::steady_clock::now() - start_ - (kept_waiting() - kept_waiting_before_) <= PATIENCE;
}

// The longest that one of QEMU's threads has waited for a processor while it could run: the second field
// of each thread's scheduler statistics. That thread's progress is what the machine waits for.
std::chrono::nanoseconds patience::kept_waiting() const {
  // Given an error code, the iterator doesn't throw for a process that has gone; the loop is empty
  // and the result 0.
  std::error_code unreadable;
  u64 longest = 0;
  for (const auto& thread :
       std::filesystem::directory_iterator("/proc/" + std::to_string(qemu_) + "/task", unreadable)) {
    u64 running = 0, waiting = 0;
    if (std::ifstream(thread.path() / "schedstat") >> running >> waiting) longest = max(longest, waiting);
  }
  return std::chrono::nanoseconds(longest);
}

// The command names files in folder_, so the folder has to exist before QEMU starts.
guest::guest(const boot_plan& plan) : qemu_(qemu_command(plan, folder_), folder_ / "log") {}

std::string guest::serial() const {
  std::string text = host::read_text(folder_ / "serial");
  std::erase(text, '\r');
  return text;
}

void guest::wait_until(const std::string& what, const std::function<bool()>& condition) {
  const patience waiting(qemu());
  for (;;) {
    // Looked up before the condition, so that output written just before QEMU ended still counts.
    const bool ended = !qemu_.running();
    if (condition()) return;
    if (ended || !waiting.lasts())
      throw host::failure((ended ? "QEMU ended before " : "gave up waiting for ") + what + "\n" + serial() +
                          host::read_text(folder_ / "log"));
    std::this_thread::sleep_for(GLANCE);
  }
}

std::string guest::wait_for(const std::string& text) {
  wait_until("\"" + text + "\"", [&] { return serial().find(text) != std::string::npos; });
  return serial();
}

report guest::wait_for_report() {
  // The final newline shows that the verdict's line has arrived whole.
  wait_until("the stand-in kernel's verdict", [&] {
    const std::string output = serial();
    return output.find(standin::VERDICT_PREFIX) != std::string::npos && output.ends_with('\n');
  });
  const std::string output = serial();
  report result{.text = output.substr(output.find(standin::REPORT_TITLE))};
  result.right = result.text.ends_with(std::string(standin::VERDICT_PREFIX) + "right\n");
  std::istringstream lines(result.text);
  // An indented line "  cs: 0x8" becomes the name "cs" with the value "0x8"; others are passed
  // over.
  for (std::string line; std::getline(lines, line);)
    if (const size_t colon = line.find(": "); line.starts_with("  ") && colon != std::string::npos)
      result.values.emplace(line.substr(2, colon - 2), line.substr(colon + 2));
  return result;
}

std::string guest::wait_for_halt() {
  std::string registers;
  wait_until("a halt", [&] {
    registers = monitor("info registers");
    // A processor halted with interrupts enabled could still wake, so both conditions must hold in
    // the same register dump.
    return register_value(registers, "HLT") == 1 &&
           (register_value(registers, "FL") & EFLAGS_INTERRUPTS) == 0;
  });
  return registers;
}

int guest::wait_for_exit() {
  wait_until("QEMU to end", [&] { return !qemu_.running(); });
  return qemu_.wait();
}

std::string guest::monitor(const std::string& command) {
  if (!monitor_.connected()) {
    wait_until("its monitor", [&] { return monitor_.connect(folder_ / "monitor"); });
    // The greeting and first prompt must go, or they would pass for the first command's answer.
    monitor_.receive_until(MONITOR_PROMPT);
  }
  monitor_.send(command + "\n");
  monitor_.receive_until("\n");  // the echo
  const std::string answer = monitor_.receive_until(MONITOR_PROMPT);
  return answer.substr(0, answer.size() - MONITOR_PROMPT.size());
}

// pmemsave prints nothing on success, so any answer is an error. The prompt comes back only after
// the dump is written.
host::bytes guest::read(u64 physical_address, u64 size) {
  const host::path dump = folder_ / "memory";
  const std::string complaint = monitor("pmemsave " + host::hex(physical_address) + " " + host::hex(size) +
                                        " \"" + dump.string() + "\"");
  if (!complaint.empty()) throw host::failure(complaint);
  return host::read_file(dump);
}

std::string guest::text_screen(unsigned columns, unsigned lines) {
  // Each cell is a character byte and an attribute byte: 80 by 25 cells take 4000 bytes.
  const host::bytes cells = read(0xb8000, 2 * columns * lines);
  std::string text;
  for (unsigned i = 0; i < columns * lines; i++) {
    text += static_cast<char>(cells[2 * i]);
    // Trimming stops at the previous row's newline, so a blank row becomes an empty line.
    if ((i + 1) % columns == 0) text.erase(text.find_last_not_of(' ') + 1) += '\n';
  }
  return text;
}

// The first match counts, even at the end of a longer name: "FL" finds "RFL=00000046" and gives
// 0x46.
u64 register_value(const std::string& registers, const std::string& name) {
  const size_t at = registers.find(name + "=");
  if (at == std::string::npos) throw host::failure("no " + name + " in:\n" + registers);
  return std::stoull(registers.substr(at + name.size() + 1), nullptr, 16);
}

}  // namespace boot::test
