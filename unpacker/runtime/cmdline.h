// Looking words up in the loader's command line, where it lies. Words are runs of bytes above 0x20, without
// quoting. Address 0 means that there is no command line, and both lookups then return -1.
#pragma once

#include "types.h"

namespace boot {

// The full length of the value of the last word "option=value", or -1. `buffer` receives as much as fits.
int cmdline_value_lookup(uintptr_t cmdline_address, const char* option, char* buffer, int bufsize);

// The position, counted from 1, of the first word that equals `option`, or 0.
int cmdline_flag_lookup(uintptr_t cmdline_address, const char* option);

}  // namespace boot
