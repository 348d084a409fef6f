// Setting video modes on the three cards, and what the kernel is told.
#include <gmock/gmock.h>

#include <cstdio>

#include "tests/fakes/bios.h"

namespace boot {
namespace {

using fake::bios;
using testing::ElementsAre;
using enum fake::display::kind;

constexpr u16 TEXT = 0x0f, FRAMEBUFFER = 0x9b, BANKED = 0x1b;  // the attributes of VESA modes

// This suits only modes that can be set without a word on the console. The header must keep the
// number as it was asked for, even for special values such as 0xffff.
screen_info screen_after(bios& machine, u16 mode) {
  machine.header.vid_mode = mode;
  const boot_params bp = machine.run();
  EXPECT_EQ(machine.console(), "");
  EXPECT_EQ(bp.hdr.vid_mode, mode);
  return bp.screen_info;
}

TEST(VgaCard, SetsEachTextMode) {
  const struct {
    fake::display::kind adapter;
    u8 before;
    // A number can be a special value (0xffff is 80x25, 0xfffe the 8-line font), a position in the
    // list (0x0002), a mode of the card (0x0f03), or a size with rows above columns: 0x1c50 is 28
    // rows of 80. Bit 15 asks for the visible end to be recalculated, so 0x8f03 shows 28 * 14 =
    // 392 lines where 0x0f03 leaves 400.
    u16 id;
    u8 after, rows, font;
    u16 cursor_shape;
    unsigned lines;
  } cases[] = {
      {vga, 1, 0xffff, 3, 25, 16, 0x0d0e, 400}, {vga, 7, 0xffff, 7, 25, 16, 0x0d0e, 400},
      {vga, 3, 0xfffe, 3, 50, 8, 0x0607, 400},  {vga, 7, 0x0f02, 3, 43, 8, 0x0607, 350},
      {vga, 3, 0x0f03, 3, 28, 14, 0x0b0c, 400}, {vga, 7, 0x0f05, 7, 30, 16, 0x0d0e, 480},
      {vga, 3, 0x0f06, 3, 34, 14, 0x0b0c, 476}, {vga, 3, 0x0f07, 3, 60, 8, 0x0607, 480},
      {vga, 3, 0x1c50, 3, 28, 14, 0x0b0c, 400}, {vga, 3, 0x0002, 3, 43, 8, 0x0607, 350},
      {vga, 3, 0x8f03, 3, 28, 14, 0x0b0c, 392}, {ega, 3, 0xfffe, 3, 43, 8, 0x0607, 350},
      {cga, 7, 0xffff, 7, 25, 14, 0x0d0e, 350},
  };
  for (auto [adapter, before, id, after, rows, font, cursor_shape, lines] : cases) {
    SCOPED_TRACE(host::hex(id));
    bios machine;
    machine.display.adapter = adapter;
    // The starting mode matters: mode 1 is replaced by 3, while the monochrome mode 7 is kept
    // unless the wanted mode needs 3, as 0x0f02 does.
    machine.display.set_mode(before);
    const screen_info screen = screen_after(machine, id);
    EXPECT_EQ(screen.orig_video_mode, after);
    EXPECT_EQ(screen.orig_video_cols, 80);
    EXPECT_EQ(screen.orig_video_lines, rows);
    EXPECT_EQ(screen.orig_video_points, font);
    EXPECT_EQ(screen.orig_video_isVGA, adapter == vga ? 1 : 0);
    // A CGA does not answer the EGA query, so the 0x10 with which BX went in comes back unchanged.
    EXPECT_EQ(screen.orig_video_ega_bx, adapter == cga ? 0x10 : 0x03);
    EXPECT_EQ(machine.display.cursor_shape, cursor_shape);
    EXPECT_EQ(machine.display.visible_lines(), lines);
  }
}

// Each call as AX, BX and CX, from the mode set on.
TEST(VgaCard, LoadsFontsAndCursorLinesThroughTheBios) {
  // For 0x0f02 the choice of 350 lines takes effect only at the next mode set, so mode 3 is set a
  // second time and the font is loaded after that. Cursor emulation is turned off before the
  // cursor's shape is set, so that the BIOS takes the lines as given.
  const std::pair<u16, const char*> cases[] = {
      {0x0f00, "0003 0000 0000"},
      {0x0f01, "0003 0000 0000, 1112 0000 0000, 1200 0020 0000, 1201 0034 0000, 0100 0000 0607"},
      {0x0f02,
       "0003 0000 0000, 1201 0030 0000, 0003 0000 0000, 1112 0000 0000, 1200 0020 0000, "
       "1201 0034 0000, 0100 0000 0607"},
      {0x0f03, "0003 0000 0000, 1111 0000 0000, 1201 0034 0000, 0100 0000 0b0c"},
  };
  for (auto [id, expected] : cases) {
    bios machine;
    screen_after(machine, id);
    std::string calls;
    bool set = false;
    for (const auto& [interrupt, in] : machine.calls) {
      set = set || in.a.word() == 0x0003;
      // Calls that read the mode or the cursor, or move the cursor, are skipped, as are all calls
      // before the first set of mode 3. What is left is the sequence that sets up the mode.
      if (!set || interrupt != 0x10 || in.a.high() == 0x03 || in.a.high() == 0x0f || in.a.high() == 0x02)
        continue;
      char call[32];
      std::snprintf(call, sizeof call, "%s%04x %04x %04x", calls.empty() ? "" : ", ", in.a.word(),
                    in.b.word(), in.c.word());
      calls += call;
    }
    EXPECT_EQ(calls, expected) << host::hex(id);
  }
}

TEST(VgaCard, ProgramsTheTimingOf480Lines) {
  bios machine;
  screen_after(machine, 0x0f05);
  const auto& crtc = machine.display.crtc;
  // These are the vertical registers for 480 lines. Register 0x07 collects the high bits of
  // several of them, so it must agree with the others.
  EXPECT_THAT((std::array{crtc[0x06], crtc[0x07], crtc[0x10], crtc[0x11], crtc[0x15], crtc[0x16]}),
              ElementsAre(0x0b, 0x3e, 0xea, 0x0c, 0xe7, 0x04));
  // The top two bits select the sync polarities by which a monitor recognises 480 lines.
  EXPECT_EQ(machine.display.misc_output, 0xe7);
}

TEST(BiosCard, SetsAModeThatNoProbeListedAndRecalculatesItsEnd) {
  bios machine;
  machine.display.modes[0x23] = {132, 44};
  machine.after_call = [](u8, const fake::bios_registers& in, fake::bios_registers&) {
    // The BIOS keeps the character height at 0x485. It changes as the mode is set, so the new end
    // is right only if the height is read afterwards.
    if (in.a.value == 0x0023) fake::cpu().low_memory[0x485] = 16;
  };
  // Bit 15 asks for recalculation and 0x123 is BIOS mode 0x23. The mode is accepted by number
  // though no scan has listed it.
  const screen_info screen = screen_after(machine, 0x8123);
  EXPECT_EQ(screen.orig_video_mode, 0x23);
  EXPECT_EQ(screen.orig_video_cols, 132);
  EXPECT_EQ(screen.orig_video_lines, 44);
  EXPECT_EQ(machine.display.visible_lines(), 44U * 16);
  // The last visible line is 44 * 16 - 1 = 0x2bf. Its bit 9 goes to bit 6 of this register and its
  // bit 8, which is clear, to bit 1.
  EXPECT_EQ(machine.display.crtc[0x07], 0x5d);
}

TEST(VesaCard, DescribesAFramebuffer) {
  const struct {
    u8 depth;
    bool wide_palette;
    u16 version;
    // The bytes are pairs of size and position for red, green, blue and the reserved bits. The
    // first row's values all differ, so that swapped fields would show. A palette mode has 8 bits
    // for each colour if the palette can be widened and 6 otherwise.
    std::array<u8, 8> colours;
    u32 interface;
  } cases[] = {{16, true, 0x0200, {5, 10, 4, 6, 3, 2, 1, 15}, 0x4321c000},
               {8, true, 0x0200, {8, 0, 8, 0, 8, 0, 8, 0}, 0x4321c000},
               {8, false, 0x0102, {6, 0, 6, 0, 6, 0, 6, 0}, 0}};
  for (auto [depth, wide_palette, version, colours, interface] : cases) {
    bios machine;
    machine.display.vesa_version = version;
    machine.display.wide_palette = wide_palette;
    machine.display.vesa_modes[0x117] = {FRAMEBUFFER, 1024, 768, depth, 6};
    const screen_info screen = screen_after(machine, 0x317);
    // Bit 14 asks the VESA BIOS for the linear framebuffer, so 0x317 becomes VESA mode 0x117 and
    // is set as 0x4117.
    EXPECT_EQ(machine.display.mode, 0x4117);
    EXPECT_THAT(
        (std::array<u32, 10>{screen.orig_video_isVGA, screen.lfb_width, screen.lfb_height, screen.lfb_depth,
                             screen.lfb_linelength, screen.lfb_base, screen.lfb_size, screen.pages,
                             screen.vesa_attributes, screen.orig_video_mode}),
        ElementsAre(0x23, 1024, 768, depth, 128 * depth, 0xe0000000, 256, 3, FRAMEBUFFER, 3));
    EXPECT_EQ((load<std::array<u8, 8>>(&screen.red_size)), colours);
    // The word is read by its offset in the record. It stays zero in the row with VESA 1.2 and is
    // filled in where the version is 2.0.
    EXPECT_EQ(load<u32>(host::record_bytes(screen).data() + 0x2e), interface);
  }
}

// Only a mode in a card's range is tried, and a BIOS mode that does not take is undone.
TEST(VideoMode, OneThatCannotBeSetLeadsToTheMenu) {
  // 0x0124 is the one number here for which a BIOS mode is set at all: the first set tries 0x24,
  // which does not exist, and the second returns to mode 3. 0x0009 is past the end of the list,
  // 0x0180 is just above the BIOS range, and 0x0301 has no linear framebuffer.
  const std::pair<u16, long> cases[] = {{0x0500, 0}, {0x0009, 0}, {0x0180, 0}, {0x0124, 2},
                                        {0x0301, 0}, {0x0302, 0}, {0x0303, 0}, {0x8f04, 0}};
  for (auto [id, mode_sets] : cases) {
    bios machine;
    machine.display.vesa_version = 0x0200;
    machine.display.vesa_modes = {{0x101, {BANKED, 640, 480, 8, 4}},
                                  {0x102, {FRAMEBUFFER, 800, 600, 8, 4, 1, false}}};
    machine.header.vid_mode = id;
    // The space declines the menu, so the boot goes on in the current mode, 0x0f04.
    machine.keys = " ";
    const boot_params bp = machine.run();
    EXPECT_THAT(
        machine.console(),
        testing::StartsWith("Undefined video mode number: " + host::hex(id).substr(2) + "\nPress <ENTER>"));
    EXPECT_EQ(machine.display.mode, 3) << id;
    EXPECT_EQ(bp.screen_info.orig_video_isVGA, 1);
    EXPECT_EQ(bp.hdr.vid_mode, 0x0f04);
    // Only function 0 of interrupt 0x10 is counted, which is the plain BIOS mode set. VESA modes
    // are set through another function.
    EXPECT_EQ(std::ranges::count_if(
                  machine.calls,
                  [](const bios::call& made) { return made.interrupt == 0x10 && made.in.a.high() == 0; }),
              mode_sets);
  }
}

TEST(SavedScreen, ComesBackOnAScreenOfAnySize) {
  const struct {
    u8 before;
    u16 id;
    int cols, rows;
    // The high byte is the row and the low byte the column. On 40x12 the cursor at row 23, column
    // 70 is brought back to the last cell, row 11, column 39, or 0x0b27.
    u16 cursor;
  } cases[] = {{3, 0x0f01, 80, 50, 0x1746},
               {7, 0x0f00, 80, 25, 0x1746},
               {3, 0x0309, 132, 25, 0x1746},
               {3, 0x0130, 40, 12, 0x0b27}};
  for (auto [before, id, cols, rows, cursor] : cases) {
    SCOPED_TRACE(host::hex(id));
    bios machine;
    // This is the least room with which the screen is still saved: two bytes for each cell, and
    // 512 beyond that.
    machine.limit_heap(80 * 25 * 2 + 512);
    machine.display.modes[0x30] = {40, 12};
    machine.display.vesa_version = 0x0102;
    machine.display.vesa_modes[0x109] = {TEXT, 132, 25};
    machine.display.set_mode(before);
    machine.display.cursor = 0x1746;
    // Every cell gets its own value, so a line that was wrapped or shifted on a screen of another
    // width would show.
    for (int i = 0; i < 80 * 25; i++) machine.display.cells()[i] = 0x1000 + i;

    const screen_info screen = screen_after(machine, id);
    for (int y = 0; y < rows; y++)
      for (int x = 0; x < cols; x++)
        ASSERT_EQ(machine.display.cells()[y * cols + x], x < 80 && y < 25 ? 0x1000 + y * 80 + x : 0x0720);
    // The cell just past the screen still has the blank that the mode set left, so the restore
    // wrote no further than the last row.
    EXPECT_EQ(machine.display.cells()[rows * cols], 0x0f20);
    EXPECT_EQ(screen.orig_y << 8 | screen.orig_x, cursor);
  }
}

// Until the probe has found an EGA or VGA, the BIOS's count of rows is not trusted.
TEST(SavedScreen, TakesTwentyFiveRowsBeforeTheAdapterIsKnown) {
  bios machine;
  machine.display.modes[0x30] = {80, 50};
  machine.display.set_mode(0x30);
  // All 50 rows get text, though just the first 25 are saved. On the new 80x50 screen the cell
  // that starts row 25 is therefore a filler blank.
  for (int i = 0; i < 80 * 50; i++) machine.display.cells()[i] = 0x1000 + i;
  screen_after(machine, 0x0f01);
  EXPECT_EQ(machine.display.cells()[25 * 80 - 1], 0x1000 + 25 * 80 - 1);
  EXPECT_EQ(machine.display.cells()[25 * 80], 0x0720);
}

TEST(SavedScreen, IsGivenUpWhenItWouldLeaveNoRoomForModes) {
  bios machine;
  // One byte less than the least room, so saving is skipped and the x is lost when the mode is
  // set.
  machine.limit_heap(80 * 25 * 2 + 511);
  machine.display.cells()[0] = 'x';
  screen_after(machine, 0xffff);
  EXPECT_EQ(machine.display.cells()[0], 0x0f20);
}

TEST(CurrentMode, IsDescribedAndLeftAlone) {
  // Flag 1 says that there is no cursor. That holds if bit 5 of the start line is set, as in
  // 0x2d0e, or if the start lies below the end, as in 0x0f0e. A cursor of a single line, 0x0e0e,
  // still counts as one.
  const std::pair<u16, u8> cursors[] = {{0x0d0e, 0}, {0x0e0e, 0}, {0x2d0e, 1}, {0x0f0e, 1}};
  for (auto [shape, flags] : cursors) {
    bios machine;
    machine.display.modes[0x30] = {100, 37};
    machine.display.set_mode(0x30);
    machine.display.cursor_shape = shape;
    const screen_info screen = screen_after(machine, 0x0f04);
    EXPECT_EQ(screen.flags, flags) << shape;
    EXPECT_EQ(screen.orig_video_lines, 37);
    // Restoring a saved screen would have filled row 30 with 0x0720, so the old blank shows that
    // the screen was not touched.
    EXPECT_EQ(machine.display.cells()[30 * 100], 0x0f20);
  }
}

}  // namespace
}  // namespace boot
