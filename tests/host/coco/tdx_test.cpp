// TDX guests: port I/O through hypercalls, and page acceptance.
#include "coco/tdx/tdx.h"

#include "tests/host/coco/guest_machine.h"
#include "unpacker/console.h"

namespace boot {
namespace {

using testing::ElementsAre;

// Runs the port I/O and page acceptance of a TDX guest against a fake TDX module and compares the
// hypercalls and page operations that it recorded. tdx_detect_early redirects port_io_ops to
// hypercalls if CPUID shows the full signature, so the port tests call it before their first
// access. A test that needs a failure forges the module's answer through tamper_with_tdcall.
struct Tdx : testing::Test, guest_machine {
  Tdx() : guest_machine(guest_kind::tdx) {}

  [[nodiscard]] std::array<u64, 13> last_hypercall() const {
    return std::bit_cast<std::array<u64, 13>>(platform.hypercalls.back());
  }
};

TEST_F(Tdx, PortAccessesBecomeHypercallsThatShowNothingElse) {
  tdx_detect_early();
  port_io_ops.write(0x41, 0x3f8);
  // After the 30 come the size in bytes, 1 for a write or 0 for a read, the port and the value.
  EXPECT_THAT(last_hypercall(), ElementsAre(0xffcc, 0, 0, 0, 0, 30, 1, 1, 0x3f8, 0x41, 0, 0, 0));
  port_io_ops.write16(0x8000, 0x3d4);
  EXPECT_THAT(last_hypercall(), ElementsAre(0xffcc, 0, 0, 0, 0, 30, 2, 1, 0x3d4, 0x8000, 0, 0, 0));
  EXPECT_EQ(port_io_ops.read(0x3fd), 0x60);
  EXPECT_THAT(last_hypercall(), ElementsAre(0xffcc, 0, 0, 0, 0, 30, 1, 0, 0x3fd, 0, 0, 0, 0));

  platform.tamper_with_tdcall = [](u64&, tdx_module_args& answer) { answer.r10 = bit(63); };
  port_io_ops.write(0x41, 0x3f8);
  // A read that the host fails gives all ones, as from a port with no device.
  EXPECT_EQ(port_io_ops.read(0x3fd), 0xff);
}

TEST_F(Tdx, HalfASignatureIsNone) {
  cpu().cpuid[{0x21, 0}].ecx = 0;
  tdx_detect_early();
  port_io_ops.write(0x41, 0x3f8);
  EXPECT_THAT(platform.hypercalls, testing::IsEmpty());
}

TEST_F(Tdx, ARefusedHypercallIsTheLastAndLeavesItsMessageOnTheScreen) {
  start_console();
  bp.screen_info = {.orig_video_cols = 80, .orig_video_lines = 25};
  vga_console_setup(bp.screen_info);
  tdx_detect_early();
  platform.tamper_with_tdcall = [](u64& status, tdx_module_args&) { status = bit(63); };
  const size_t port_writes = cpu().port_writes.size();
  EXPECT_TRUE(fake::halts([] { port_io_ops.write(0, 0x80); }));
  EXPECT_FALSE(fake::halts([] { port_io_ops.write16(0x0e, 0x3d4); }));
  EXPECT_EQ(platform.hypercalls.size(), 1U);
  EXPECT_LE(cpu().port_writes.size(), port_writes + 1);

  std::string third_line;
  // A cell is a character byte and an attribute byte, so the third line starts 320 bytes in. Cells
  // left at 0 end the C string compared below.
  for (u32 cell = 2 * 80; cell < 3 * 80; cell++)
    third_line += static_cast<char>(cpu().low_memory[0xb8000 + 2 * cell]);
  EXPECT_STREQ(third_line.c_str(), "TDVMCALL failed. TDX module bug?");
}

TEST_F(Tdx, AcceptsWithTheLargestPagesThatWork) {
  platform.leave_unaccepted(0, 4 * GIB);
  EXPECT_TRUE(tdx_accept_memory(GIB - PAGE_SIZE, 2 * GIB + 2 * MIB + PAGE_SIZE));
  EXPECT_THAT(platform.page_operations,
              ElementsAre(page_operation{GIB - PAGE_SIZE, PAGE_SIZE}, page_operation{GIB, GIB},
                          page_operation{2 * GIB, 2 * MIB}, page_operation{2 * GIB + 2 * MIB, PAGE_SIZE}));

  platform.page_operations.clear();
  platform.backed_by_small_pages = {{3 * GIB + 2 * MIB, PAGE_SIZE}};
  EXPECT_TRUE(tdx_accept_memory(3 * GIB, 4 * GIB));
  EXPECT_TRUE(platform.is_accepted(3 * GIB, 4 * GIB));
  // One try at 1 GiB fails, then 512 tries at 2 MiB follow, and the one that fails is redone as
  // 512 small pages.
  EXPECT_EQ(platform.page_operations.size(), 1U + 512 + 512);
}

TEST_F(Tdx, AcceptsOnlyWholeUnacceptedPages) {
  platform.leave_unaccepted(0x1000, 0x3000);
  EXPECT_TRUE(tdx_accept_memory(0x1800, 0x1800));
  EXPECT_FALSE(tdx_accept_memory(0x1000, 0x1800));
  EXPECT_FALSE(tdx_accept_memory(0x1800, 0x3000));
  // Aligned, but the page at 0x3000 was not left unaccepted.
  EXPECT_FALSE(tdx_accept_memory(0x2000, 0x4000));
}

}  // namespace
}  // namespace boot
