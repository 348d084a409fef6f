// The setup program's main sequence: the header, the command line, the console and the order of its calls.
#include <gmock/gmock.h>

#include "tests/fakes/bios.h"

namespace boot {
namespace {

using fake::bios;
using fake::cpu;

// A real-mode segment counts units of 16 bytes, so this is the linear address at which the
// program's segment begins.
constexpr u32 SEGMENT_START = bios::SEGMENT * 16;

TEST(SetupMain, AsksTheBiosInOrderAndHandsTheHeaderOn) {
  bios machine("quiet edd=off");
  machine.header.code32_start = 0x2000000;
  machine.header.setup_sects = 0x27;
  machine.header.kernel_info_offset = 0x87654321;
  // Only the call with this pair of EAX and EDX is answered. Four different values show that each
  // register reaches its own word of ist_info.
  machine.after_call = [](u8, const fake::bios_registers& in, fake::bios_registers& out) {
    if (in.a.value != 0xe980 || in.d.value != 0x47534943) return;
    out.a = {0x11111111}, out.b = {0x22222222}, out.c = {0x33333333}, out.d = {0x44444444};
  };
  const boot_params bp = machine.run();

  EXPECT_EQ(machine.entry, 0x2000000U);
  EXPECT_THAT(host::record_bytes(bp.hdr), testing::ElementsAreArray(host::record_bytes(machine.header)));
  EXPECT_EQ(bp.sentinel, 0);
  EXPECT_THAT(bp.padding6, testing::Each(0));
  EXPECT_EQ(bp.kbd_status, 0x20);
  EXPECT_THAT((load<std::array<u32, 4>>(&bp.ist_info)),
              testing::ElementsAre(0x11111111, 0x22222222, 0x33333333, 0x44444444));

  std::string calls;
  // Video calls are left out because their number depends on the screen. The rest must match in
  // number and order, and "edd=off" shows in the absence of any 0x13 call.
  for (const auto& [interrupt, in] : machine.calls)
    if (interrupt != 0x10)
      calls += host::hex(interrupt) + " " + host::hex(in.a.value) + " " + host::hex(in.b.value) + "\n";
  EXPECT_EQ(calls,
            "0x15 0xec00 0x2\n0x15 0xe820 0x0\n0x15 0xe801 0x0\n0x15 0x8800 0x0\n"
            "0x16 0x200 0x0\n0x16 0x305 0x0\n0x15 0xe980 0x0\n");
  EXPECT_EQ(machine.console(), "");
}

// The magic and offset count only when the header gives no pointer, as the last row shows. Offset
// 0x7fff is taken within the program's own segment, but 0x8000 is taken from 0x90000, giving
// 0x98000. With a wrong magic no command line is found.
TEST(SetupMain, FindsTheCommandLineOfAnOldLoader) {
  const struct {
    u32 given;
    u16 magic, offset;
    u32 found;
  } cases[] = {
      {0, 0xa33f, 0x7fff, SEGMENT_START + 0x7fff},
      {0, 0xa33f, 0x8000, 0x98000},
      {0, 0xa33e, 0x8000, 0},
      {0x40000, 0xa33f, 0x8000, 0x40000},
  };
  for (auto [given, magic, offset, found] : cases) {
    bios machine;
    machine.header.cmd_line_ptr = given;
    // The store is little-endian, so the magic lands at 0x20 and the offset at 0x22.
    store<u32>(machine.memory_at(bios::SEGMENT, 0x20), offset << 16 | magic);
    EXPECT_EQ(machine.run().hdr.cmd_line_ptr, found) << offset;
  }
}

TEST(SetupMain, PrintsWhatTheCommandLineAsksFor) {
  const std::string early = "early console in setup code\r\n";
  const std::string probing = "Probing EDD (edd=off to disable)... ok\r\n";
  // "quiet" drops the probing message but not the early one. In the last two rows the line cannot
  // be read: flags count as set, so the early text appears and probing is quiet, while options
  // that need a value have none, so nothing goes to the serial port.
  const struct {
    u32 address;
    const char* line;
    std::string screen, serial;
  } cases[] = {
      {0x40000, "", probing, ""},
      {0x40000, "debug quiet", early, ""},
      {0xfff01, "debug earlyprintk=ttyS1", early + probing, early + probing},
      {0x100000, "earlyprintk=ttyS1 edd=off", early, ""},  // out of reach: every flag, and no value
      {0, "earlyprintk=ttyS1 edd=off", early, ""},
  };
  for (const auto& [address, line, screen, serial] : cases) {
    SCOPED_TRACE(address);
    bios machine;
    machine.header.cmd_line_ptr = bios::place(address, line);
    fake::uart& uart = cpu().uarts[0x2f8];
    // The holding register is busy for two status reads after a byte and the shift register for
    // far longer. The sender must wait for the first only, or the count of status reads below
    // would be much higher.
    uart.holding_reads = 2;
    uart.shifting_reads = 100;
    uart.receive_status = 0x01;
    machine.run();
    EXPECT_EQ(machine.display.teletype, screen);
    EXPECT_EQ(uart.sent, serial);
    EXPECT_EQ(uart.overruns, 0U);
    // The first byte finds the port ready at once and each later one needs two busy reads and a
    // ready one. The 69 bytes of the third row thus take 1 + 3 * 68 = 205 reads. The test for an
    // empty text keeps the unsigned size - 1 from wrapping.
    EXPECT_EQ(uart.status_reads, serial.empty() ? 0 : 1 + 3 * (serial.size() - 1));
    // Disks are probed in every row, even where "edd=off" stands in a line that cannot be read,
    // since that option works by its value.
    EXPECT_NE(machine.count_calls(0x13), 0U);
  }
}

// `run` refuses a write outside the heap.
TEST(SetupMain, EveryUserOfTheHeapStaysInsideIt) {
  for (const bool limited_by_stack : {false, true}) {
    // The sizes run from an end below the program's own to ample room. 4512 is 80 * 25 * 2 + 512,
    // the least that lets a text screen be saved and still leaves room for modes, and 4511 is one
    // byte short of it.
    for (const int size : {-0x800, 0, 7, 8, 100, 1023, 1300, 4511, 4512, 4600, 9000}) {
      SCOPED_TRACE(size);
      bios machine;
      // When the stack is to be the limit, the heap's stated end moves up by 0x400. The stack
      // pointer then sets the bound, with 0x400 bytes kept below it for the stack itself.
      machine.limit_heap(size + (limited_by_stack ? 0x400 : 0));
      if (limited_by_stack) machine.stack_pointer = bios::PROGRAM_END + size + 0x400;
      machine.disks = {{0x80, {}}, {0x81, {.sector_size = 4096}}};
      machine.display.vesa_version = 0x0200;
      // This adds 64 VESA modes and 64 BIOS modes, so that after a scan the mode list asks for far
      // more room than the small heaps have.
      for (u8 i = 0x20; i < 0x60; i++) {
        machine.display.vesa_modes[0x100 + i] = {0x0f, 132, i};
        machine.display.modes[i] = {100, i};
      }
      machine.header.vid_mode = 0xfffd;
      // Enter opens the menu, "scan" makes the list grow, and "1" picks its second entry, 80x50.
      // That entry must be there however small the heap is.
      machine.keys = "\rscan\r1\r";
      EXPECT_EQ(machine.run().screen_info.orig_video_lines, 50);
    }
  }
}

TEST(SetupMain, WithoutAHeapItWarnsAndGoesOn) {
  bios machine;
  // Setting this flag alone clears the one by which a loader says that the heap may be used.
  machine.header.loadflags = LOADFLAGS_HIGH_LOAD;
  machine.disks[0x80] = {.signature = 1};
  const boot_params bp = machine.run();
  EXPECT_EQ(machine.console(), "WARNING: Ancient bootloader, some functionality may be limited!\n");
  EXPECT_EQ(bp.eddbuf_entries, 1);
  // The disk is still described in eddbuf, but its signature has to be read from a sector, and
  // without a heap there is no buffer for one.
  EXPECT_EQ(bp.edd_mbr_sig_buf_entries, 0);
}

// Past the end of memory the first page tables would vanish, so the program says so and stops while it can.
TEST(SetupMain, AMachineTooSmallForInitSizeIsNamedAndHalts) {
  // The need is rounded up and what is there is rounded down: 0x4b7000 bytes are 4.7 MiB, told as
  // 5, and 0x13e0000 less 16 MiB is 3.9 MiB, told as 3. Counting starts at 16 MiB even when
  // code32_start is lower. In the last row memory ends at exactly 16 MiB + 0x4b7000, which is
  // enough.
  const struct {
    u64 memory_end;
    u32 code32_start;
    const char* said;
  } cases[] = {
      {0x13e0000, 0x100000,
       "Too little memory: the boot needs 5 MiB of usable memory from 16 MiB (init_size 0x4b7000), and there "
       "are "
       "3 MiB.\n"},
      {0x10000000, 0x1000000 + 252 * MIB,
       "Too little memory: the boot needs 5 MiB of usable memory from 268 MiB (init_size 0x4b7000), and "
       "there are "
       "0 MiB.\n"},
      {0x14b7000, 0x100000, nullptr},
  };
  for (const auto& [memory_end, code32_start, said] : cases) {
    bios machine("earlyprintk=ttyS0 quiet edd=off");
    machine.header.code32_start = code32_start;
    machine.header.kernel_alignment = 2 * MIB;
    machine.header.init_size = 0x4b7000;
    machine.memory_map = {{0, 0x9fc00, E820_TYPE_RAM}, {MIB, memory_end - MIB, E820_TYPE_RAM}};
    if (said == nullptr) {
      EXPECT_EQ(machine.run().e820_entries, 2);
      EXPECT_EQ(machine.entry, code32_start);
      continue;
    }
    EXPECT_THROW(machine.run(), fake::halted) << said;
    // The text ends in a newline, and both devices get a carriage return before it, so one is
    // inserted ahead of the last character.
    const std::string line = std::string(said).insert(strlen(said) - 1, "\r");
    EXPECT_EQ(machine.display.teletype, line) << "on the screen";
    EXPECT_EQ(cpu().uarts[0x3f8].sent, line) << "on the serial console";
    // Keyboard calls come straight after the memory queries in the normal order, so having none
    // shows that the program stopped there.
    EXPECT_EQ(machine.count_calls(0x16), 0U) << "nothing after the memory map";
    EXPECT_FALSE(machine.idt.has_value());
  }
}

}  // namespace
}  // namespace boot
