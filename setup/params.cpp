// The setup program's boot parameter block and command line.
#include "setup/params.h"

#include "arch/real_mode.h"
#include "unpacker/runtime/cmdline.h"
#include "unpacker/runtime/string.h"

namespace boot::setup {
namespace {

// Loaders from before `cmd_line_ptr` leave this in the boot sector.
struct old_cmdline_record {
  u16 magic;
  u16 offset;
};
constexpr u32 OLD_CMDLINE_RECORD_OFFSET = 0x20;
constexpr u16 OLD_CMDLINE_MAGIC = 0xa33f;

// Beyond `setup_move_size` their offset counts from the segment in which the program once had to run.
constexpr u16 OLD_SETUP_SEGMENT = 0x9000;

u32 old_cmdline_address() {
  const auto [magic, offset] = load<old_cmdline_record>(arch::near_pointer(OLD_CMDLINE_RECORD_OFFSET));
  if (magic != OLD_CMDLINE_MAGIC) return 0;
  return (offset < boot_params.hdr.setup_move_size ? arch::read_ds() : OLD_SETUP_SEGMENT) * 16U + offset;
}

u32 reachable_cmdline() { return boot_params.hdr.cmd_line_ptr < MIB ? boot_params.hdr.cmd_line_ptr : 0; }

}  // namespace

alignas(16) struct boot_params boot_params;

void copy_boot_header() {
  memmove(&boot_params.hdr, arch::near_pointer(SETUP_HEADER_OFFSET), sizeof(setup_header));
  if (boot_params.hdr.cmd_line_ptr == 0) boot_params.hdr.cmd_line_ptr = old_cmdline_address();
}

int setup_cmdline_value_lookup(const char* option, char* buffer, int bufsize) {
  return cmdline_value_lookup(reachable_cmdline(), option, buffer, bufsize);
}

int setup_cmdline_flag_lookup(const char* option) { return cmdline_flag_lookup(reachable_cmdline(), option); }

}  // namespace boot::setup
