// A fresh fake machine with a boot parameter block on it, as a loader would leave them.
#pragma once

#include <list>

#include "bootparam.h"
#include "tests/fakes/image.h"

namespace boot::fake {

// Test fixtures derive from this, and a table's rows each make their own.
class loader {
 public:
  // Resets the machine and makes `bp` the active block.
  explicit loader(std::string_view cmdline = "");

  // Null takes the command line away.
  void set_cmdline(const char* cmdline);
  void add_e820(u64 start, u64 size, e820_type type = E820_TYPE_RAM);
  setup_data& add_setup_data(setup_data_type type, host::byte_span data);

  // Copies `data` to memory that lives as long as this object, in a block of just that size.
  u64 place(host::byte_span data);

  // Switches the early console on, so that `console()` has what it printed, without the carriage returns.
  static void start_console();
  static std::string console();

  boot_params bp{};

 private:
  std::list<host::bytes> blocks_;
};

// What `print_warning` and `halt_with_message` make of a message.
inline std::string warning_text(const std::string& message) { return "\n\n" + message + "\n\n"; }
inline std::string halt_text(const std::string& message) {
  return warning_text(message) + " -- System halted";
}

}  // namespace boot::fake
