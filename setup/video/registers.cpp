// The registers of an EGA or VGA adapter.
#include "setup/video/registers.h"

#include "setup/bios.h"
#include "setup/console.h"

namespace boot::setup {

u16 crtc_port() {
  constexpr u16 COLOUR_PORT = 0x3d4;
  constexpr u16 MONOCHROME_PORT = 0x3b4;
  const bool colour = (setup_port_io_ops.read(MISC_OUTPUT_READ_PORT) & MISC_COLOUR_PORTS) != 0;
  return colour ? COLOUR_PORT : MONOCHROME_PORT;
}

u8 read_indexed(u16 port, u8 index) {
  setup_port_io_ops.write(index, port);
  return setup_port_io_ops.read(port + 1);
}

void write_indexed(u8 value, u16 port, u8 index) { setup_port_io_ops.write16(join16(value, index), port); }

}  // namespace boot::setup
