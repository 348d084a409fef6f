// The command behind `make run`: boots the image on one road and prints the stand-in kernel's report.
#include <iostream>

#include "standin/verdict.h"
#include "tests/machine/guest.h"

int main(int argc, char** argv) {
  using namespace boot;
  try {
    if (argc != 2) throw host::failure("usage: run ROAD");
    test::guest machine(
        {.road = argv[1],
         .cmdline = "earlyprintk=ttyS0,115200",
         .qemu_options = {"-device", "isa-debug-exit,iobase=" + host::hex(standin::EXIT_PORT)}});
    std::cout << machine.wait_for_report().text;
    return machine.wait_for_exit() == 2 * standin::EXIT_BOOT_RIGHT + 1 ? 0 : 1;
  } catch (const std::exception& reason) {
    std::cerr << reason.what() << "\n";
    return 1;
  }
}
