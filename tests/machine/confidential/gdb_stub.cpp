// The remote protocol of gdb, as far as the tests need it.
#include "tests/machine/confidential/gdb_stub.h"

#include <numeric>

namespace boot::test {
namespace {

constexpr u64 BYTES_PER_PACKET = 1024;

std::string number(u64 value) { return host::hex(value).substr(2); }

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

gdb_stub::gdb_stub(guest& machine, const host::path& socket) {
  machine.wait_until("its gdb stub", [&] { return stream_.connect(socket); });
  order("Qqemu.PhyMemMode:1");
}

std::string gdb_stub::ask(const std::string& request) {
  const u8 checksum = std::accumulate(request.begin(), request.end(), 0);
  stream_.send("$" + request + "#" + to_digits({&checksum, 1}));
  stream_.receive_until("$");
  std::string answer = stream_.receive_until("#");
  answer.pop_back();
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

void gdb_stub::watch_writes(memory_range range, bool on) {
  order((on ? "Z2," : "z2,") + number(range.start) + "," + number(range.size));
}

bool gdb_stub::resume() {
  const std::string stop = ask("c");
  if (!stop.starts_with("T05")) throw host::failure("the machine has ended: " + stop);
  return stop.find("watch") != std::string::npos;
}

void gdb_stub::step() { ask("s"); }

void gdb_stub::detach() { order("D"); }

}  // namespace boot::test
