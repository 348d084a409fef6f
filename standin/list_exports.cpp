// list-exports FILE: writes the CRC and the name of each of the stand-in kernel's exports, for building
// modules.
#include <iostream>

#include "image/host.h"
#include "standin/layer/exports.h"

int main(int argc, char** argv) {
  using namespace boot::host;
  try {
    if (argc != 2) throw failure("usage: list-exports FILE");
    std::string list;
    for (const standin::exported_symbol& symbol : standin::kernel_exports())
      list += hex(symbol.crc) + " " + symbol.name + "\n";
    write_file(argv[1], bytes_of(list));
    return 0;
  } catch (const std::exception& reason) {
    std::cerr << reason.what() << "\n";
    return 1;
  }
}
