// The menu of video modes.
#include <gmock/gmock.h>

#include "tests/fakes/bios.h"

namespace boot {
namespace {

using testing::HasSubstr;

const std::string OFFER = "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\n";
const std::string HEADING = "Mode: Resolution:  Type: ";
const std::string PROMPT = "Enter a video mode or \"scan\" to scan for additional modes: ";

struct menu : fake::bios {
  // The mode that the kernel is told of.
  u16 answer(const std::string& typed) {
    // This mode number asks for the menu instead of naming a mode.
    header.vid_mode = 0xfffd;
    keys = typed;
    return run().hdr.vid_mode;
  }
};

TEST(Menu, GivesUpAfterThirtySecondsAndIgnoresEarlierKeys) {
  menu machine;
  // These keys are waiting before the offer is printed. Unless they are thrown away, the first
  // Enter would open the list and the wait would never run out.
  machine.typed_ahead = "\r\r";
  EXPECT_EQ(machine.answer(""), 0x0f04);
  EXPECT_EQ(machine.console(), OFFER);
  // One read takes the starting time, and each of the thirty seconds then takes four.
  EXPECT_EQ(machine.clock_reads, 30U * 4 + 1);
}

// A short entry is a position in the list, so "6" is the seventh mode, and a longer one is a
// hexadecimal mode number. Only four characters are taken, so the 5 of "0f015" is ignored.
// Backspace at an empty entry does nothing, and neither do characters other than letters and
// digits. The g of "gf01" counts as 16, giving 0x10f01, of which the low 16 bits are kept.
TEST(Menu, ReadsAnEntry) {
  const struct {
    const char *typed, *echo;
    u16 mode, rows;
  } cases[] = {
      {"\r", "", 0x0f04, 25},
      {"6\r", "6", 6, 60},
      {"F03\r", "F03", 0x0f03, 28},
      {"0f015\r", "0f01", 0x0f01, 50},
      {"\b2-@[ 7\b\b\b4\r", "27\b \b\b \b4", 4, 30},
      {"gf01\r", "gf01", 0x0f01, 50},  // 0x10f01
  };
  // The x is neither Enter nor space, so it rings the bell and the menu goes on waiting. The Enter
  // after it opens the list.
  const std::string bell_and_list = OFFER + "\a" + HEADING + "\n0 F00";
  for (auto [typed, echo, mode, rows] : cases) {
    menu machine;
    machine.header.vid_mode = 0xfffd;
    machine.keys = std::string("x\r") + typed;
    const boot_params bp = machine.run();
    EXPECT_THAT(machine.console(), testing::StartsWith(bell_and_list));
    EXPECT_THAT(machine.console(), testing::EndsWith(PROMPT + echo + "\n"));
    EXPECT_EQ(bp.hdr.vid_mode, mode);
    EXPECT_EQ(bp.screen_info.orig_video_lines, rows);
  }
}

TEST(Menu, ListsOnlyUsableModesAndScansForMoreOnce) {
  menu machine;
  machine.display.adapter = fake::display::kind::ega;
  machine.display.vesa_version = 0x0102;
  // 0x101, 0x109 and 0x1ff are listed. Most of the others each break one condition: a wrong depth,
  // plane count or attribute bit, or a size of zero. 0x200 is well formed but lies past the last
  // VESA number that is tried. A listed number is the VESA one plus 0x200, so 0x101 shows as 301.
  machine.display.vesa_modes = {{0x101, {0x9b, 640, 480, 8, 4}},
                                {0x102, {0x9b, 800, 600, 4, 3}},
                                {0x103, {0x9b, 800, 600, 8, 4, 4}},
                                {0x104, {0x1b, 800, 600, 8, 4}},
                                {0x105, {0x9a, 800, 600, 8, 4}},
                                {0x106, {0x93, 800, 600, 8, 4}},
                                {0x108, {0x0b, 80, 60}},
                                {0x109, {0x0f, 132, 25}},
                                {0x10a, {0x0f, 0, 0}},
                                {0x1ff, {0x9b, 1280, 1024, 32, 6}},
                                {0x200, {0x0f, 132, 43}}};
  // The scan covers 0x14 to 0x7f, so 0x13 is passed over, and both ends of the range turn up in
  // the list as 114 and 17F. Each of the modes 0x20 to 0x22 has one odd value, which alone is
  // enough to reject it.
  machine.display.modes.insert({{0x13, {40, 25}},
                                {0x14, {132, 30}},
                                {0x20, {80, 30, 1, 0, 0}},
                                {0x21, {80, 30, 0, 1, 0}},
                                {0x22, {80, 30, 0, 0, 1}},
                                {0x7f, {100, 37}}});
  // "scan" is recognised in either case. The kernel is told the position that was typed, 6, and
  // not the mode number 17F that it stands for.
  EXPECT_EQ(machine.answer("\rScAn\rscan\r6\r"), 6);

  const std::string safe = HEADING +
                           "\n"
                           "0 F00   80x25      EGA   \n"
                           "1 F01   80x43      EGA   \n"
                           "2 301  640x480x8   VESA  \n"
                           "3 309  132x25      VESA  \n"
                           "4 3FF 1280x1024x32 VESA  \n";
  const std::string all = safe +
                          "5 114  132x30      BIOS  \n"
                          "6 17F  100x37      BIOS  \n";
  EXPECT_EQ(machine.console(),
            OFFER + safe + PROMPT + "ScAn\n" + all + PROMPT + "scan\n" + all + PROMPT + "6\n");
  // Probing sets the mode, so one call for 0x14 shows that the second "scan" only printed the list
  // again.
  EXPECT_EQ(machine.count_calls(0x10, 0x0014), 1U);
  EXPECT_EQ(machine.display.mode, 0x7f);
}

TEST(Menu, AScanLeavesTheModeAndTheTextAsTheyWere) {
  menu machine;
  // With a mode for the scan to find, the screen really is switched, and the old mode and its text
  // have to be put back afterwards.
  machine.display.modes[0x7f] = {100, 37};
  machine.display.cells()[5] = 0x1234;
  machine.answer("\rscan\r\r");
  EXPECT_EQ(machine.display.mode, 3);
  EXPECT_EQ(machine.display.cells()[5], 0x1234);
}

// Mode 0x14 would pass a scan and 0x109 would pass as a VESA mode, yet neither is listed. This
// adapter is not scanned, and VESA is used from version 1.2 on.
TEST(Menu, AnOldAdapterWithAnOldVesaBiosHasOneMode) {
  menu machine;
  machine.display.adapter = fake::display::kind::cga;
  machine.display.modes[0x14] = {132, 25};
  machine.display.vesa_version = 0x0101;
  machine.display.vesa_modes[0x109] = {0x0f, 132, 25};
  machine.answer("\rscan\r\r");
  EXPECT_THAT(machine.console(),
              testing::EndsWith("scan\n" + HEADING + "\n0 F00   80x25      CGA/MDA/HGC\n" + PROMPT + "\n"));
}

// The card's own seven modes come first, so 12 VESA modes make 19 entries in one column and 13
// make 20, which are set in three columns filled row by row. Labels run 0 to 9 and a to z, so the
// 37th entry has a blank in place of one.
TEST(Menu, ALongListHasThreeColumnsAndRunsOutOfLabels) {
  const struct {
    u16 vesa_modes;
    std::string heading, end;
  } cases[] = {
      {12, HEADING, "\ni 30B  132x36      VESA  \n"},
      {13, HEADING + HEADING + HEADING, "\ni 30B  132x36      VESA  j 30C  132x37      VESA  \n"},
      {14, HEADING + HEADING + HEADING, "VESA  k 30D  132x38      VESA  \n"},
      {30, HEADING + HEADING + HEADING, "z 31C  132x53      VESA  \n  31D  132x54      VESA  \n"},
  };
  for (const auto& [vesa_modes, heading, end] : cases) {
    menu machine;
    machine.display.vesa_version = 0x0300;
    for (u16 i = 0; i < vesa_modes; i++) machine.display.vesa_modes[0x100 + i] = {0x0f, 132, u16(25 + i)};
    // The label h is position 17. After the seven modes of the card that is the eleventh VESA
    // mode, 0x10a.
    machine.answer("\rh\r");
    EXPECT_THAT(machine.console(), HasSubstr(OFFER + heading + "\n"));
    EXPECT_THAT(machine.console(), HasSubstr(end + PROMPT));
    EXPECT_EQ(machine.display.mode, 0x10a);
  }
}

}  // namespace
}  // namespace boot
