// A gdb stub that answers as QEMU's may on a bad day.
#include "tests/machine/confidential/unsteady_stub.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <optional>

namespace boot::test {
namespace {

using namespace std::chrono_literals;

constexpr unsigned ONE_IN = 5;
constexpr auto LATE = 2ms;

sockaddr_un address_of(const host::path& socket) {
  sockaddr_un address{.sun_family = AF_UNIX};
  socket.string().copy(address.sun_path, sizeof address.sun_path - 1);
  return address;
}

bool send_all(int descriptor, std::string_view data) {
  return ::send(descriptor, data.data(), data.size(), MSG_NOSIGNAL) == std::ssize(data);
}

// The acknowledgement that QEMU sends before each answer, and the answer.
std::string packet(const std::string& body) { return "+" + gdb_packet(body); }

// Takes the first whole packet, or a lone acknowledgement, off the front of `buffer`.
std::optional<std::string> take_packet(std::string& buffer) {
  if (buffer.empty()) return {};
  size_t length = 1;
  if (buffer[0] == '$') {
    const size_t end = buffer.find('#');
    if (end == std::string::npos || buffer.size() < end + 3) return {};
    length = end + 3;
  }
  std::string taken = buffer.substr(0, length);
  buffer.erase(0, length);
  return taken;
}

std::string body_of(const std::string& whole) { return whole.substr(1, whole.size() - 4); }

// A stop's reply with its field that names a watchpoint, of whichever kind, taken out whole.
std::string without_watchpoint(std::string stop) {
  const size_t watch = stop.find("watch:");
  if (watch == std::string::npos) return stop;
  const size_t field = stop.rfind(';', watch) + 1;
  stop.erase(field, stop.find(';', watch) + 1 - field);
  return stop;
}

}  // namespace

unsteady_stub::unsteady_stub(const host::path& socket, const host::path& qemu_socket)
    : listener_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  const sockaddr_un address = address_of(socket);
  if (bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 1) != 0)
    throw host::failure("cannot serve " + socket.string());
  server_ = std::thread([this, qemu_socket] { serve(qemu_socket); });
}

unsteady_stub::~unsteady_stub() {
  ending_ = true;
  shutdown(listener_, SHUT_RDWR);
  server_.join();
  close(listener_);
}

void unsteady_stub::serve(const host::path& qemu_socket) {
  const int harness = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (harness < 0) return;
  const int qemu = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = address_of(qemu_socket);
  // QEMU may be slow to listen on a busy host. The harness's patience decides how long it may be.
  while (!ending_) {
    if (connect(qemu, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      relay(harness, qemu);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  close(qemu);
  close(harness);
}

// Until either side closes, or the stub ends.
void unsteady_stub::relay(int harness, int qemu) {
  std::string from_harness, from_qemu;
  pollfd ends[] = {{.fd = harness, .events = POLLIN}, {.fd = qemu, .events = POLLIN}};
  while (!ending_) {
    if (poll(ends, 2, 10) <= 0) continue;
    for (pollfd& end : ends) {
      if (!(end.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char chunk[4096];
      const ssize_t length = recv(end.fd, chunk, sizeof chunk, 0);
      if (length <= 0) return;
      (end.fd == harness ? from_harness : from_qemu).append(chunk, length);
    }
    while (const std::optional<std::string> request = take_packet(from_harness)) {
      const std::string mine = (*request)[0] == '$' ? answer_itself(body_of(*request)) : "";
      if (!(mine.empty() ? send_all(qemu, *request) : send_all(harness, mine))) return;
    }
    while (const std::optional<std::string> answer = take_packet(from_qemu)) {
      if (answer->starts_with("$T05")) last_stop_ = without_watchpoint(body_of(*answer));
      const size_t half = answer->size() / 2;
      if (!send_all(harness, answer->substr(0, half))) return;
      if (answer->starts_with("$T")) std::this_thread::sleep_for(LATE);
      if (!send_all(harness, answer->substr(half))) return;
    }
  }
}

// An empty answer lets QEMU answer.
std::string unsteady_stub::answer_itself(const std::string& request) {
  // A watchpoint is kept as the kind that QEMU names its stops by, and its "addr,length".
  const bool watchpoint = request.size() > 3 && (request[0] == 'Z' || request[0] == 'z') &&
                          (request[1] == '2' || request[1] == '4') && request[2] == ',';
  if (watchpoint) {
    const std::string kept = (request[1] == '4' ? "awatch:" : "watch:") + request.substr(3);
    if (request[0] == 'Z') watched_.push_back(kept);
    if (request[0] == 'z') std::erase(watched_, kept);
  }
  if (request == "s" && steps_++ % ONE_IN == 0) {
    unrun_steps_++;
    return packet(last_stop_);
  }
  if (request == "c" && !watched_.empty() && resumes_++ % ONE_IN == 0) {
    false_watch_stops_++;
    const std::string where = watched_.back().substr(0, watched_.back().find(','));
    return packet("T05" + where + ";" + last_stop_.substr(3));
  }
  return "";
}

}  // namespace boot::test
