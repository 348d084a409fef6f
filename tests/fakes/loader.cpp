// A fresh fake machine with a boot parameter block on it.
#include "tests/fakes/loader.h"

#include "unpacker/console.h"
#include "unpacker/params.h"

namespace boot::fake {

loader::loader(std::string_view cmdline) {
  // The reset comes first, because it puts the shipped variables back and would undo later
  // settings.
  reset_machine();
  active_boot_params = &bp;
  set_cmdline(std::string(cmdline).c_str());
}

void loader::set_cmdline(const char* cmdline) {
  // The copy ends with a terminator, and its address is split over two 32-bit fields.
  const u64 address = cmdline != nullptr ? place(host::bytes_of(std::string(cmdline) + '\0')) : 0;
  bp.hdr.cmd_line_ptr = low32(address);
  bp.ext_cmd_line_ptr = high32(address);
}

void loader::add_e820(u64 start, u64 size, e820_type type) {
  bp.e820_table[bp.e820_entries++] = {start, size, type};
}

setup_data& loader::add_setup_data(setup_data_type type, host::byte_span data) {
  // Header and data share one block, so the data directly follows the node.
  host::bytes contents(sizeof(setup_data));
  host::append(contents, data);
  setup_data& node = *pointer_to<setup_data>(place(contents));
  append_setup_data(bp, node, type, data.size());
  return node;
}

u64 loader::place(host::byte_span data) {
  // A list does not move its elements, so addresses handed out earlier stay valid as blocks are
  // added.
  return address_of(blocks_.emplace_back(data.begin(), data.end()).data());
}

void loader::start_console() { serial_port_init(0x3f8, 115200); }

std::string loader::console() {
  std::string text = cpu().uarts[0x3f8].sent;
  std::erase(text, '\r');
  return text;
}

}  // namespace boot::fake
