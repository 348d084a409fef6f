// The remote protocol of gdb, as far as the tests need it.
#include "tests/machine/confidential/gdb_stub.h"

#include <numeric>

namespace boot::test {
namespace {

constexpr u64 BYTES_PER_PACKET = 1024;

// A step that the stub keeps answering unrun is a step that cannot run.
constexpr int STEP_ATTEMPTS = 20;

std::string number(u64 value) { return host::hex(value).substr(2); }

u8 checksum(std::string_view packet) { return std::accumulate(packet.begin(), packet.end(), 0); }

std::string to_digits(host::byte_span data) {
  std::string digits;
  for (const u8 byte : data) digits += number(0x100 + byte).substr(1);
  return digits;
}

host::bytes from_digits(const std::string& digits) {
  host::bytes data;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    data.push_back(std::stoi(digits.substr(i, 2), nullptr, 16));
  return data;
}

}  // namespace

std::string gdb_packet(std::string_view body) {
  const u8 sum = checksum(body);
  return "$" + std::string(body) + "#" + to_digits({&sum, 1});
}

gdb_stub::gdb_stub(guest& machine, const host::path& socket) : stream_(machine.qemu()) {
  machine.wait_until("its gdb stub", [&] { return stream_.connect(socket); });
  order("Qqemu.PhyMemMode:1");
}

// The stub acknowledges with "+" before its answer, which ends in "#" and two digits of checksum.
std::string gdb_stub::ask(const std::string& request) {
  stream_.send(gdb_packet(request));
  stream_.receive_until("$");
  std::string answer = stream_.receive_until("#");
  answer.pop_back();
  if (from_digits(stream_.receive_exactly(2)) != host::bytes{checksum(answer)})
    throw host::failure("the gdb stub answers " + request.substr(0, 40) +
                        " garbled: " + answer.substr(0, 40));
  return answer;
}

void gdb_stub::order(const std::string& request) {
  if (ask(request) != "OK") throw host::failure("the gdb stub refuses " + request.substr(0, 40));
}

machine_registers gdb_stub::registers() {
  return host::record_at<machine_registers>(from_digits(ask("g")), 0);
}

void gdb_stub::set_registers(const general_registers& values) {
  order("G" + to_digits(host::record_bytes(values)));
}

// The stub answers for single registers only once it has been asked for the description of them all.
void gdb_stub::describe_registers() {
  if (!described_) ask("qXfer:features:read:target.xml:0,1");
  described_ = true;
}

u64 gdb_stub::read_register(unsigned index) {
  describe_registers();
  const std::string answer = ask("p" + number(index));
  // An error is "E" and two digits, an odd count; no answer means that there is no such register.
  if (answer.empty() || answer.size() % 2 != 0 || answer.size() > 2 * sizeof(u64))
    throw host::failure("the gdb stub gives register " + std::to_string(index) + " as \"" + answer + "\"");
  host::bytes value = from_digits(answer);
  value.resize(sizeof(u64));
  return host::record_at<u64>(value, 0);
}

void gdb_stub::write_register(unsigned index, u64 value) {
  describe_registers();
  order("P" + number(index) + "=" + to_digits(host::record_bytes(value)));
}

host::bytes gdb_stub::read(u64 address, u64 size) {
  host::bytes data;
  for (u64 done = 0; done < size; done += BYTES_PER_PACKET)
    host::append(data, from_digits(ask("m" + number(address + done) + "," +
                                       number(min(size - done, BYTES_PER_PACKET)))));
  return data;
}

void gdb_stub::write(u64 address, host::byte_span data) {
  for (u64 done = 0; done < data.size(); done += BYTES_PER_PACKET) {
    const host::byte_span part = data.subspan(done, min(data.size() - done, BYTES_PER_PACKET));
    order("M" + number(address + done) + "," + number(part.size()) + ":" + to_digits(part));
  }
}

void gdb_stub::set_breakpoint(u64 address) { order("Z1," + number(address) + ",1"); }

void gdb_stub::clear_breakpoint(u64 address) { order("z1," + number(address) + ",1"); }

void gdb_stub::watch_writes(memory_range range, bool on) {
  order((on ? "Z2," : "z2,") + number(range.start) + "," + number(range.size));
}

void gdb_stub::watch_accesses(memory_range range, bool on) {
  order((on ? "Z4," : "z4,") + number(range.start) + "," + number(range.size));
}

// A stop for a trap names the watchpoint that it comes from, if any, as "watch:" for writes and "awatch:" for
// accesses; any other answer means that the machine has ended.
stop gdb_stub::stopped(const std::string& request) {
  const std::string answer = ask(request);
  if (!answer.starts_with("T05") && answer != "S05") throw host::failure("the machine has ended: " + answer);
  return answer.find("watch:") != std::string::npos ? stop::watched : stop::breakpoint;
}

stop gdb_stub::resume() { return stopped("c"); }

stop gdb_stub::step() {
  const general_registers before = registers();
  for (int attempt = 0; attempt < STEP_ATTEMPTS; attempt++) {
    const stop reason = stopped("s");
    if (trusts_steps_ || registers() != before) return reason;
  }
  throw host::failure("the processor does not step at " + host::hex(before.rip));
}

void gdb_stub::detach() { order("D"); }

}  // namespace boot::test
