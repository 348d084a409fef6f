// The setup program's main sequence.
#pragma once

namespace boot::setup {

// Called by `setup_start`; ends at the 32-bit entry or in `setup_die`.
extern "C" [[noreturn]] void setup_main();

}  // namespace boot::setup
