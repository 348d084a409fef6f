// The boot parameter block that the setup program builds, and the command line that it points at.
#pragma once

#include "bootparam.h"

namespace boot::setup {

extern struct boot_params boot_params;

// Takes the boot header over as the loader filled it, and finds the command line of an old loader.
void copy_boot_header();

// A command line above 1 MiB is out of reach, and is treated like none: both lookups return -1, which
// callers read as "no value" and as "flag present".
int setup_cmdline_value_lookup(const char* option, char* buffer, int bufsize);
int setup_cmdline_flag_lookup(const char* option);

}  // namespace boot::setup
