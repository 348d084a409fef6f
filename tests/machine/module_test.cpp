// The shipped module in the stand-in kernel of the shipped image.
#include <gmock/gmock.h>

#include "tests/machine/guest.h"

namespace boot::test {
namespace {

report boot_with(const host::path& ramdisk, const std::string& cmdline) {
  return guest({.road = "entry64", .cmdline = cmdline, .ramdisk = ramdisk}).wait_for_report();
}

TEST(ModuleInTheKernel, CountsOnEachOfItsDevicesAndUnloads) {
  const report seen = boot_with(built("dummy.ko"), "dummy.numdummies=3");
  EXPECT_TRUE(seen.right) << seen.text;
  EXPECT_EQ(seen["module"], "dummy, loaded");
  // A second hex digit of 2, 6, a or e means that bit 1 of the first byte is set and bit 0 is
  // clear: a locally administered unicast address.
  for (const char* name : {"dummy0", "dummy1", "dummy2"})
    EXPECT_THAT(seen[name], testing::MatchesRegex(".[26ae](:[0-9a-f]{2}){5}, 4 packets, 67110 bytes"));
  EXPECT_NE(seen["dummy0"], seen["dummy1"]);
  // Three devices are numbered 0 to 2, so a fourth must be absent, which reads as an empty string.
  EXPECT_EQ(seen["dummy3"], "");
  EXPECT_EQ(seen["unload"], "clean");
}

TEST(ModuleInTheKernel, AFailedLoadMakesTheBootWrong) {
  const host::scratch_folder folder;
  // Only the first 5000 bytes are kept, so a signature appended at the module's end is lost.
  host::write_file(folder / "cut", host::slice(host::read_file(built("dummy.ko")), 0, 5000));
  // The second case gets the whole file, so the refusal comes later, from the init routine: -12 is
  // -ENOMEM.
  const struct {
    host::path file;
    const char *cmdline, *outcome;
  } cases[] = {
      {folder / "cut", "", "refused, the file is cut short or not signed"},
      {built("dummy.ko"), "nokaslr dummy.numdummies=1000", "refused, its init routine returned -12"}};
  for (const auto& [file, cmdline, outcome] : cases) {
    const report seen = boot_with(file, cmdline);
    EXPECT_FALSE(seen.right);
    EXPECT_EQ(seen["module"], outcome);
    EXPECT_EQ(seen["WRONG"], "the module did not load");
    EXPECT_EQ(seen["unload"], "");
  }
}

}  // namespace
}  // namespace boot::test
