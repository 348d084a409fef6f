// The unpacker's main routine: what it does to the block, and the addresses that it refuses.
#include "unpacker/main.h"

#include <gmock/gmock.h>

#include <cstring>

#include "coco/sev/status.h"
#include "tests/fakes/confidential_guest.h"
#include "tests/fakes/image.h"
#include "tests/fakes/loader.h"
#include "tests/support/test_kernel.h"
#include "unpacker/params.h"

namespace boot {
namespace {

// Here the heap lies in host memory, above 2^46, so the routine gets as far as that check and no further.
std::string halt_message(fake::loader& machine, u64 output) {
  machine.start_console();
  EXPECT_TRUE(fake::halts([&] { prepare_kernel_image(&machine.bp, output); }));
  const std::string text = machine.console();
  const size_t end = text.rfind("\n\n");
  const size_t start = text.rfind("\n\n", end - 2) + 2;
  return text.substr(start, end - start);
}

TEST(Main, RefusesAddressesThatTheKernelCannotRunAt) {
  for (const auto& [output, message] :
       {std::pair{17 * MIB, "Destination physical address inappropriately aligned"},
        {16 * MIB, "Destination address too large"}}) {
    fake::loader machine("nokaslr");
    machine.bp.hdr.loadflags = 0xff;
    EXPECT_EQ(halt_message(machine, output), message);
    EXPECT_EQ(machine.bp.hdr.loadflags, 0xfd);
  }
}

TEST(Main, TheLaterEncryptionWordWins) {
  const struct {
    const char* cmdline;
    u16 before, after;
  } cases[] = {{"mem_encrypt=off mem_encrypt=on", 1, 0x81},
               {"mem_encrypt=on mem_encrypt=off", 1, 1},
               {"mem_encrypt=off", 0x80, 0x80},
               {nullptr, 0, 0}};
  for (auto [cmdline, before, after] : cases) {
    fake::loader machine;
    machine.set_cmdline(cmdline);
    machine.bp.hdr.xloadflags = before;
    halt_message(machine, 16 * MIB);
    EXPECT_EQ(machine.bp.hdr.xloadflags, after);
  }
}

// The halt's message shows which video memory the routine gave the VGA console.
TEST(Main, SetsUpTheVgaConsoleUnlessSevEsIsActive) {
  const struct {
    u8 mode;
    u64 status;
    bool colour_written, monochrome_written;
  } cases[] = {{3, 0, true, false}, {7, 0, false, true}, {3, SEV_ES_ENABLED, false, false}};
  for (auto [mode, status, colour_written, monochrome_written] : cases) {
    fake::loader machine("nokaslr");
    machine.bp.screen_info = {.orig_video_mode = mode, .orig_video_cols = 80, .orig_video_lines = 25};
    sev_status = status;
    halt_message(machine, 16 * MIB);
    const auto written = [](u32 memory) {
      const std::span<const u8> screen(&fake::cpu().low_memory[memory], 80 * 25 * 2);
      return std::ranges::any_of(screen, [](u8 byte) { return byte != 0; });
    };
    EXPECT_EQ(written(0xb8000), colour_written) << int{mode} << " " << status;
    EXPECT_EQ(written(0xb0000), monochrome_written) << int{mode} << " " << status;
  }
}

// The kernel's region takes the unpacked payload and then the placed kernel, in 2 MiB steps: a random slot of
// just its size is taken, and one a page smaller is not, whichever of the two decides. Kernels of every
// shape, in the image that the tool made of each.
TEST(Main, TheKernelsRegionIsWhatTheLargerOfPayloadAndKernelTakesIn2MiBSteps) {
  const std::string refused = fake::warning_text("Physical KASLR disabled: no suitable memory region!");
  for (const auto& [name, kernel, decides, region] : test::kernel_shapes()) {
    const test::packed_image image(kernel);
    for (const u64 room : {region, region - PAGE_SIZE}) {
      fake::loader machine;
      machine.bp.hdr.init_size = image.header.init_size;
      machine.add_e820(4 * GIB, room);
      fake::image().packed_payload.assign(image.member().begin(), image.member().end());
      fake::image().constants = image.constants;
      EXPECT_EQ(halt_message(machine, 16 * MIB), "Destination address too large");
      EXPECT_EQ(machine.console().find(refused) != std::string::npos, room < region) << name << ", " << room;
    }
  }
}

// The default hooks go in first, or they would take the place of the TDX guest's hypercalls. The hypervisor
// passes the port writes on to the serial port, so the text is the same either way.
TEST(Main, LeavesATdxGuestItsOwnPortHooks) {
  constexpr u64 PORT_ACCESS = 30;
  fake::loader machine("nokaslr");
  const fake::confidential_guest guest(fake::guest_kind::tdx);
  EXPECT_EQ(halt_message(machine, 16 * MIB), "Destination address too large");
  const auto sent = std::ranges::count_if(guest.platform.hypercalls, [](const tdx_module_args& call) {
    return call.r11 == PORT_ACCESS && call.r13 == 1 && call.r14 == 0x3f8;
  });
  EXPECT_EQ(sent, fake::cpu().uarts[0x3f8].sent.size());
}

// A loader that knows nothing of the high half may leave rubbish there; its sentinel says so.
TEST(Sanitising, TheCommandLineOfABlockToBeSanitisedHasALow32BitAddress) {
  const fake::low_pages page(4096);
  std::strcpy(reinterpret_cast<char*>(page.data()), "nokaslr");
  fake::loader machine;
  machine.bp.hdr.cmd_line_ptr = page.address();
  machine.bp.ext_cmd_line_ptr = 0x12;
  machine.bp.sentinel = 0xff;
  EXPECT_EQ(boot_cmdline_flag_lookup("nokaslr"), 1);
  machine.bp.sentinel = 0;
  EXPECT_EQ(get_cmd_line_ptr(), page.address() + (u64{0x12} << 32));
}

TEST(Sanitising, KeepsJustTheFieldsThatOldLoadersKnow) {
  const std::pair<u32, u32> kept[] = {{0x000, 0x054}, {0x058, 0x070}, {0x080, 0x0c0},
                                      {0x13c, 0x140}, {0x1c0, 0x1eb}, {0x1ec, 0x1ed},
                                      {0x1f1, 0x26c}, {0x290, 0xcd0}, {0xd00, 0xeec}};
  host::bytes block(4096, 0xff), expected(4096);
  for (auto [start, end] : kept) std::fill(&expected[start], &expected[end], 0xff);
  sanitize_boot_params(*reinterpret_cast<boot_params*>(block.data()));
  EXPECT_EQ(block, expected);
}

}  // namespace
}  // namespace boot
