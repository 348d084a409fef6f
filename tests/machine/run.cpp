// The command behind `make run`: boots the image on one road, with the module as its RAM disk, and prints
// the stand-in kernel's report.
#include <iostream>

#include "standin/verdict.h"
#include "tests/machine/guest.h"

int main(int argc, char** argv) {
  using namespace boot;
  try {
    if (argc != 2) throw host::failure("usage: run ROAD");
    test::guest machine(
        {.road = argv[1],
         .cmdline = "earlyprintk=ttyS0,115200 dummy.numdummies=2",
         .ramdisk = test::built("dummy.ko"),
         .qemu_options = {"-device", "isa-debug-exit,iobase=" + host::hex(standin::EXIT_PORT)}});
    const test::report seen = machine.wait_for_report();
    std::cout << seen.text;
    if (machine.wait_for_exit() != 2 * standin::EXIT_BOOT_RIGHT + 1) return 1;
    if (seen["unload"] != "clean") throw host::failure("the module did not reach the kernel");
    return 0;
  } catch (const std::exception& reason) {
    std::cerr << reason.what() << "\n";
    return 1;
  }
}
