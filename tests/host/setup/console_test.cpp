// What the setup program hands the BIOS teletype for each of its messages, control characters and all: on
// the screen a carriage return, a bell or a backspace leaves no trace of its own.
#include <gmock/gmock.h>

#include <functional>

#include "tests/fakes/bios.h"

namespace boot {
namespace {

using fake::bios;
using fake::cpu;

constexpr u8 BIOS_VIDEO = 0x10, TELETYPE = 0x0e;

// Every character of every teletype call, in order. Each call names page 0 in grey and one character.
std::string handed_to_teletype(const bios& machine) {
  std::string text;
  for (const auto& [interrupt, in] : machine.calls) {
    if (interrupt != BIOS_VIDEO || in.a.high() != TELETYPE) continue;
    EXPECT_EQ(in.b.word(), 0x0007) << "with " << text;
    EXPECT_EQ(in.c.word(), 1) << "with " << text;
    text += static_cast<char>(in.a.low());
  }
  return text;
}

const std::string REFUSAL = "Unable to boot - please use a kernel appropriate for your CPU.\r\n";
const std::string OFFER =
    "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\r\n";
const std::string PROMPT = "Enter a video mode or \"scan\" to scan for additional modes: ";

TEST(SetupConsole, EachMessageReachesTheTeletypeWhole) {
  const struct {
    const char* condition;
    const char* cmdline;
    std::function<void(bios&)> prepare;
    std::string handed;
  } cases[] = {
      {"debug", "debug quiet", [](bios&) {}, "early console in setup code\r\n"},
      {"no heap", "quiet", [](bios& machine) { machine.header.loadflags = LOADFLAGS_HIGH_LOAD; },
       "WARNING: Ancient bootloader, some functionality may be limited!\r\n"},
      {"not quiet", "", [](bios&) {}, "Probing EDD (edd=off to disable)... ok\r\n"},
      {"no long mode", "quiet",
       [](bios&) {
         cpu().cpuid[{0x80000001, 0}].edx = 0;
       },
       "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n" + REFUSAL},
      {"no sse2", "quiet",
       [](bios&) {
         cpu().cpuid[{1, 0}].edx &= ~bit(26);
       },
       "This kernel requires the following features not present on the CPU:\r\nsse2 \r\n" + REFUSAL},
      {"an undefined mode", "quiet",
       [](bios& machine) {
         machine.header.vid_mode = 0x05ab;
         machine.keys = " ";
       },
       "Undefined video mode number: 5ab\r\n" + OFFER},
      {"the menu", "quiet",
       [](bios& machine) {
         machine.header.vid_mode = 0xfffd;
         machine.keys = "x\r7\b\b4\r";
       },
       OFFER + "\aMode: Resolution:  Type: \r\n" +
           "0 F00   80x25      VGA   \r\n1 F01   80x50      VGA   \r\n2 F02   80x43      VGA   \r\n"
           "3 F03   80x28      VGA   \r\n4 F05   80x30      VGA   \r\n5 F06   80x34      VGA   \r\n"
           "6 F07   80x60      VGA   \r\n" +
           PROMPT + "7\b \b4\r\n"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.condition);
    bios machine(row.cmdline);
    row.prepare(machine);
    fake::halts([&] { machine.run(); });
    EXPECT_EQ(handed_to_teletype(machine), row.handed);
  }
}

}  // namespace
}  // namespace boot
