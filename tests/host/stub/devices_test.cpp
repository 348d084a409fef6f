// Displays, PCI devices and device properties.
#include "tests/host/stub/stub.h"

namespace boot::test {
namespace {

// Each test of this suite runs once for 32-bit and once for 64-bit firmware, with GetParam()
// giving the width. Inside a test, every case builds its own firmware, so that devices, injected
// failures and console text do not carry over. Devices are declared after the firmware they attach
// to and are therefore destroyed before it.
SUITE_AT_BOTH_WIDTHS(Devices);

// Width, height, pixel format, colour masks and pixels per line. The order matters, as the tests
// name modes by index: 0 is the current one, 1 has 16 bits per pixel, 2 and 3 differ in colour
// order, and 4 has no framebuffer. Mode 3 has lines of 2048 pixels, longer than the picture is
// wide, so its line length is 8192 bytes and not 4096.
const std::vector<fake::display_mode> MODES = {
    {800, 600, 1},   {1024, 768, 2, {0xf800, 0x07e0, 0x001f, 0}}, {1024, 768, 0}, {1024, 768, 1, {}, 2048},
    {4000, 3000, 3},
};

// Folds the fields into one string, so that a mismatch shows the whole mode at once. Each colour
// is given as size/position in bits.
std::string described(const screen_info& s) {
  char text[200];
  std::snprintf(text, sizeof text, "%ux%u-%u r%u/%u g%u/%u b%u/%u x%u/%u line %u", s.lfb_width, s.lfb_height,
                s.lfb_depth, s.red_size, s.red_pos, s.green_size, s.green_pos, s.blue_size, s.blue_pos,
                s.rsvd_size, s.rsvd_pos, s.lfb_linelength);
  return text;
}

// The mode column is an index into the descriptions above. The last well-formed item wins: in the
// long list only the first item is valid, so the malformed ones after it change nothing. Every
// error leaves the current mode 0 in place, and the boot goes on. A resolution without a depth
// takes the first match, the 16-bit mode 1, while auto finds modes 2 and 3 equal and keeps the
// earlier.
TEST_P(Devices, TheVideoOptionChoosesTheMode) {
  const char* shown[] = {
      "800x600-32 r8/16 g8/8 b8/0 x8/24 line 3200", "1024x768-16 r5/11 g6/5 b5/0 x0/0 line 2048",
      "1024x768-32 r8/0 g8/8 b8/16 x8/24 line 4096", "1024x768-32 r8/16 g8/8 b8/0 x8/24 line 8192"};
  const struct {
    std::string items;
    unsigned mode;
    const char* error = nullptr;
    const char* failing = "";
    unsigned skipped = 0;  // calls of it that succeed first
  } cases[] = {
      {"mode=0x3", 3},
      {"mode=1,,auto", 2},
      {"1024x768", 1},
      {"1024x768-bgr", 3},
      {"1024x768-32", 2},
      {"1024x768-rgb,1024x768-bgrx,1024x,1024x768-,autox,mode=3z,x", 2},
      {"800x600 video=vesafb:mode=1", 0},
      {"mode=5", 0, "Requested mode is invalid"},
      {"mode=4", 0, "Invalid PixelFormat"},
      {"4000x3000", 0, "Couldn't find requested mode"},
      {"mode=1", 0, "Couldn't get mode information", "QueryMode"},
      {"mode=1", 0, "Failed to set requested mode", "SetMode"},
      // A mode that the firmware will not describe is passed over.
      {"1024x768", 2, nullptr, "QueryMode", 1},
      {"auto", 3, nullptr, "QueryMode", 1},
  };
  for (const auto& [items, mode, error, failing, skipped] : cases) {
    firmware on(GetParam());
    const fake::graphics_device screen(on, MODES, 0xc0000000);
    // An empty name matches no function, so most cases run without a failure. In the last two
    // cases the second query is refused: the results show that this costs the search by resolution
    // mode 1, but auto mode 2.
    on.fail(failing, DEVICE_ERROR, skipped);
    EXPECT_EQ(described(handed_over(on, "video=efifb:" + items).screen_info), shown[mode]) << items;
    EXPECT_EQ(on.console(), error != nullptr ? error_line(error) : "");
  }
}

// In the first case the larger picture wins although it has fewer bits per pixel. In the second
// the pictures are equally large and the depth decides against the current mode.
TEST_P(Devices, AutoTakesTheLargestPictureThenTheDeepest) {
  const fake::display_mode shallow = {1024, 768, 2, {0xf800, 0x07e0, 0x001f, 0}};
  const struct {
    std::vector<fake::display_mode> modes;
    const char* shown;
  } cases[] = {
      {{{800, 600, 1}, shallow}, "1024x768-16 r5/11 g6/5 b5/0 x0/0 line 2048"},
      {{shallow, {1024, 768, 1}}, "1024x768-32 r8/16 g8/8 b8/0 x8/24 line 4096"},
  };
  for (const auto& [modes, shown] : cases) {
    firmware on(GetParam());
    const fake::graphics_device screen(on, modes, 0xc0000000);
    EXPECT_EQ(described(handed_over(on, "video=efifb:auto").screen_info), shown);
  }
}

TEST_P(Devices, TheModeListWaitsForAKeyOrTenSeconds) {
  // The last name is both a scenario and the firmware function made to fail below; the other three
  // name no function, so there fail() changes nothing.
  for (const std::string keyboard : {"pressed", "idle", "missing", "SetTimer"}) {
    firmware on(GetParam());
    const fake::graphics_device screen(on, MODES, 0xc0000000);
    on.key_pressed = keyboard == "pressed";
    if (keyboard == "missing") on.remove_keyboard();
    on.fail(keyboard, DEVICE_ERROR);
    handed_over(on, "quiet video=efifb:list");

    const bool readable = keyboard == "pressed" || keyboard == "idle";
    EXPECT_EQ(on.console(),
              "Available graphics modes are 0-4\n  * = current mode\n  - = unusable mode\n"
              "Mode   0 * : Resolution 800x600-bgr\nMode   1   : Resolution 1024x768-16\n"
              "Mode   2   : Resolution 1024x768-rgb\nMode   3   : Resolution 1024x768-bgr\n"
              "Mode   4  -: Resolution 4000x3000-blt\n\nPress any key to continue (or wait 10 seconds)\n" +
                  (readable ? "" : error_line("Unable to read key, continuing in 10 seconds")));
    // Timer ticks are 100 ns long, so a tenth of them is microseconds, and both columns mean ten
    // seconds. Without a keyboard or a timer the stub stalls for the same time instead. The event
    // must be closed in every case, and a pressed key must be consumed, or it would reach whatever
    // reads the keyboard next.
    EXPECT_EQ(std::tuple(on.timer_ticks / 10, on.stalled_microseconds, on.open_events, on.key_pressed),
              std::tuple(readable ? 10'000'000U : 0U, readable ? 0U : 10'000'000U, 0U, false));
  }
}

// A mode that the firmware will not describe has no line, and a format beyond the ones named shows as such.
TEST_P(Devices, TheModeListShowsWhatEachModeSays) {
  firmware on(GetParam());
  std::vector<fake::display_mode> modes = MODES;
  modes.push_back({640, 480, 4});
  // The highest bit is set, so that a format compared as a signed number would look negative and
  // pass for one of the named ones.
  modes.push_back({320, 200, 0x80000000});
  const fake::graphics_device screen(on, modes, 0xc0000000);
  on.key_pressed = true;
  // Two queries succeed and the third is refused, so the line of mode 2 drops out while the range
  // in the heading stays 0-6.
  on.fail("QueryMode", DEVICE_ERROR, 2);
  handed_over(on, "video=efifb:list");
  EXPECT_EQ(on.console(),
            "Available graphics modes are 0-6\n  * = current mode\n  - = unusable mode\n"
            "Mode   0 * : Resolution 800x600-bgr\nMode   1   : Resolution 1024x768-16\n"
            "Mode   3   : Resolution 1024x768-bgr\nMode   4  -: Resolution 4000x3000-blt\n"
            "Mode   5  -: Resolution 640x480-xxx\nMode   6  -: Resolution 320x200-xxx\n"
            "\nPress any key to continue (or wait 10 seconds)\n");
}

TEST_P(Devices, TheConsolesFramebufferIsPreferred) {
  for (const bool last_is_console : {false, true}) {
    firmware on(GetParam());
    // The first device is a console but has only the mode without a framebuffer, so being the
    // console must not be enough. Among the usable ones the first is taken, unless a later one is
    // the console.
    const fake::graphics_device unusable(on, {MODES[4]}, 0x1000, true), first(on, MODES, 0xc0000000),
        last(on, MODES, 0x8'0000'2000, last_is_console);
    const screen_info s = handed_over(on).screen_info;
    // The second address lies above 4 GiB and needs the upper half in ext_lfb_base; the
    // capabilities below then rise from 1 to 3.
    EXPECT_EQ(join64(s.ext_lfb_base, s.lfb_base), last_is_console ? 0x8'0000'2000 : 0xc0000000);
    EXPECT_EQ(std::tuple(s.orig_video_isVGA, s.lfb_size, s.pages, s.capabilities),
              std::tuple(0x70, 3200U * 600, 1, last_is_console ? 3U : 1U));
  }
}

TEST_P(Devices, WithoutAFramebufferUgaGivesTheResolution) {
  for (const bool second_on_pci : {false, true}) {
    firmware on(GetParam());
    const fake::graphics_device unusable(on, {MODES[4]}, 0x1000);
    // A display on PCI is preferred, and the first such one counts: the third, of 1x1, must not
    // replace the second. If none is on PCI, the first display of all is taken.
    const fake::uga_display first(on, 800, 600, false), second(on, 640, 480, second_on_pci),
        third(on, 1, 1, second_on_pci);
    boot_params* bp = on.loader_block("");
    // A stale address from the loader. It has to come out as 0, since UGA gives a resolution but
    // no framebuffer, and the kernel would otherwise draw at address 1.
    bp->screen_info.lfb_base = 1;
    const screen_info s = handed_over(on, bp).screen_info;
    EXPECT_EQ(described(s),
              (second_on_pci ? "640x480" : "800x600") + std::string("-32 r8/16 g8/8 b8/0 x8/24 line 0"));
    EXPECT_EQ(std::tuple(s.orig_video_isVGA, s.lfb_base, s.pages, s.capabilities),
              std::tuple(0x70, 0U, 0, 0U));
  }
}

TEST_P(Devices, OptionRomsAreAppendedToTheLoadersChain) {
  firmware on(GetParam());
  // Only two of the six have a ROM that can be copied. The limit of 16 MiB is itself allowed, and
  // one byte more is not.
  const fake::pci_device unreadable(on, 0, 1, 0, ascii("lost")), none(on, 0, 2, 0),
      small(on, 5, 3, 0, ascii("rom")), largest(on, 0, 4, 0, bytes(16 * MIB)),
      too_large(on, 0, 5, 0, bytes(16 * MIB + 1)),
      not_in_memory(on, 0, 6, 0, ascii("gone"), fake::pci_device::not_placed);
  // The first read succeeds and the second fails, which is the device ID of the first device; its
  // ROM is dropped and the search goes on.
  on.fail("Pci.Read", DEVICE_ERROR, 1);
  boot_params* bp = on.loader_block("");
  // A node of zeros has no successor and no data. The loader's pointer must still lead to it
  // afterwards, with the ROMs linked behind it.
  const u64 own_node = bp->hdr.setup_data = on.place(bytes(16));

  const std::vector<bytes> nodes = nodes_of(handed_over(on, bp), 3);
  EXPECT_EQ(+bp->hdr.setup_data, own_node);
  ASSERT_THAT(nodes, ElementsAre(testing::SizeIs(48 + 3), testing::SizeIs(48 + 16 * MIB)));
  // The two IDs share the first word, device ID in the upper half; then come the ROM's length,
  // segment, bus, device and function. The image follows at byte 48.
  EXPECT_THAT((host::record_at<std::array<u64, 6>>(nodes[0], 0)), ElementsAre(0x5603'1234, 3, 7, 5, 3, 1));
  EXPECT_THAT(host::slice(nodes[0], 48, 3), ElementsAre('r', 'o', 'm'));
  EXPECT_EQ(on.console(), error_line("Failed to read rom->devid"));
}

TEST_P(Devices, EarlyDmaIsStoppedOnlyOnRequest) {
  {  // firmware without a PCI device answers EFI_NOT_FOUND, which is no failure
    firmware on(GetParam());
    handed_over(on, "efi=disable_early_pci_dma");
    EXPECT_EQ(on.console(), "");
  }
  for (const bool asked : {false, true}) {
    firmware on(GetParam());
    fake::pci_device stuck(on, 0, 1, 0x0604), open(on, 0, 2, 0x0604), closed(on, 0, 3, 0x0604),
        disk(on, 0, 4, 0x0106), screen(on, 1, 0, 0x0300), network(on, 1, 1, 0x0200);
    // Entry 4 of the configuration space is the command register, where the value 4 is bus
    // mastering. This bridge starts with 3, so it needs no write.
    closed.config[4] = 3;
    on.fail("Pci.Write", DEVICE_ERROR);
    handed_over(on, asked ? "efi=disable_early_pci_dma" : "");
    // Only the network card is detached from its driver. The disk sits on bus 0, behind no bridge,
    // and the screen is spared although it is on bus 1.
    EXPECT_EQ(on.disconnected, asked ? std::vector{network.handle} : std::vector<u64>{});
    EXPECT_EQ(open.config[4], asked ? 3 : 7);
    // One write for each bridge that still masters the bus. The first fails with a message, and
    // the second bridge must be closed all the same, going from 7 to 3.
    EXPECT_EQ(on.count("Pci.Write"), asked ? 2U : 0U);
    EXPECT_EQ(on.console(), asked ? error_line("Failed to disable PCI busmastering") : "");
  }
}

TEST_P(Devices, PropertiesAreCapturedWholeOrNotAtAll) {
  const struct {
    const char16_t* vendor;
    u64 version;
    efi_status last_answer;
    std::vector<bytes> nodes;
    std::string printed;
    efi_status short_answer = EFI_BUFFER_TOO_SMALL;
    // How many bytes the properties gain between the calls.
    u32 growth = 2;
  } cases[] = {
      {u"Apple", 0x10000, EFI_SUCCESS, {ascii("abc++")}},
      {u"Apple", 0x10000, DEVICE_ERROR},
      {u"Apple", 0x10000, EFI_BUFFER_TOO_SMALL},
      {u"Apple", 0x20000, EFI_SUCCESS, {}, error_line("Unsupported properties proto version")},
      {u"Apples", 0x10000, EFI_SUCCESS},
      // The size asked for counts whatever the answer, but a size that grows is tried again only on request.
      {u"Apple", 0x10000, EFI_SUCCESS, {ascii("abc")}, "", DEVICE_ERROR, 0},
      {u"Apple", 0x10000, EFI_SUCCESS, {}, "", DEVICE_ERROR},
  };
  for (const auto& [vendor, version, last_answer, nodes, printed, short_answer, growth] : cases) {
    firmware on(GetParam());
    on.set_vendor(vendor);
    fake::property_store store(on, ascii("abc"), version);
    store.growth = growth;
    store.short_answer = short_answer;
    // The first call learns the size 3, the second finds that it has grown to 5, and the third
    // would bring "abc++". Failing that third call shows that no half-filled node is linked.
    if (failed(last_answer)) on.fail("GetAll", last_answer, 2);
    EXPECT_EQ(nodes_of(handed_over(on), 5), nodes);
    EXPECT_EQ(on.console(), printed);
  }
}

}  // namespace
}  // namespace boot::test
