// What a boot costs in instructions and bytes, with a kernel of realistic size and content.
#include <cstdio>
#include <future>
#include <iostream>

#include "bench/row.h"
#include "tests/machine/guest.h"
#include "tests/support/test_kernel.h"

namespace boot::test {
namespace {

// RDTSC, then the write of '!' to the serial port with its result kept in EBX and ECX, then HLT.
const host::bytes ENTRY_CODE = {0x0f, 0x31, 0x89, 0xc3, 0x89, 0xd1, 0xb0,
                                '!',  0x66, 0xba, 0xf8, 0x03, 0xee, 0xf4};

std::vector<u32> places(u64 first, u32 count) {
  constexpr u64 SPACING = 72;
  std::vector<u32> group(count);
  for (u32 i = 0; i < count; i++) group[i] = place_at(first + i * SPACING);
  return group;
}

test_kernel realistic_kernel() {
  host::bytes text = ENTRY_CODE;
  host::append(text, host::read_file(LARGE_PROGRAM));
  text.resize(30 * MIB);
  test_kernel kernel(text);
  kernel.add_segment(30 * MIB, noise(3 * MIB));
  kernel.add_segment(34 * MIB, host::bytes(24 * MIB));
  kernel.relocs = {places(PAGE_SIZE, 212000), places(PAGE_SIZE + 16, 14000), places(PAGE_SIZE + 32, 94000)};
  return kernel;
}

// Under -icount the time-stamp counter counts instructions, and each round of a string instruction as one.
// On this road QEMU loads the file by DMA, so the firmware does the same work for a kernel of any size.
u64 instructions_to_kernel(const host::path& image) {
  guest machine({.road = "bios", .image = image, .qemu_options = {"-icount", "shift=0,sleep=off"}});
  machine.wait_for("!");
  const std::string registers = machine.wait_for_halt();
  return join64(register_value(registers, "RCX"), register_value(registers, "RBX"));
}

std::future<u64> instructions_on_host(const words& command) {
  return std::async(std::launch::async, [command] {
    const std::string marker = "Collected : ";
    const std::string log =
        host::run_checked(words{"valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"} + command);
    return u64{std::stoull(log.substr(log.find(marker) + marker.size()))};
  });
}

void run() {
  const host::scratch_folder folder, tiny_folder;
  const test_kernel kernel = realistic_kernel();
  const host::path image = kernel.make_image(folder);
  const host::bytes file = host::read_file(image);
  const auto header = host::record_at<setup_header>(file, SETUP_HEADER_OFFSET);
  const host::path member = folder / "member.gz";
  host::write_file(member, host::slice(file, protected_mode_offset(header) + header.payload_offset,
                                       header.payload_length));

  auto zlib =
      instructions_on_host({"--toggle-collect=inflate", built("bench/bench-inflate"), member}).share();
  auto gzip = instructions_on_host({"gzip", "-t", member});
  auto libdeflate = instructions_on_host({"libdeflate-gzip", "-t", member});
  const double ours =
      instructions_to_kernel(image) - instructions_to_kernel(test_kernel(ENTRY_CODE).make_image(tiny_folder));
  const double unpacked = kernel.payload().size();

  std::printf("%-62s %12s  %s\n", "figure", "measured", "limit");
  row("payload unpacked, bytes", unpacked, 0);
  row("payload packed, bytes", header.payload_length, 0);
  row("self-copy, inflate, placing, relocating: million instructions", ours / 1e6, 1);
  row("  the host zlib's inflate alone", zlib.get() / 1e6, 1);
  row("  gzip -t", gzip.get() / 1e6, 1);
  row("  libdeflate-gzip -t", libdeflate.get() / 1e6, 1);
  row("  ours over the host zlib's", ours / zlib.get(), 3, {limit::at_most, 1.02});
  row("file size less the payload, bytes", file.size() - header.payload_length, 0, {limit::at_most, 149010});
  row("init_size less the unpacked payload, bytes", header.init_size - unpacked, 0, {limit::at_most, 524288});
}

}  // namespace
}  // namespace boot::test

int main() {
  try {
    boot::test::run();
    return boot::test::verdict();
  } catch (const std::exception& reason) {
    std::fflush(stdout);  // the rows so far come first
    std::cerr << reason.what() << "\n";
    return 1;
  }
}
