// Splitting a writable copy of the command line into arguments, with quotes.
#pragma once

#include "unpacker/runtime/string.h"

namespace boot {

const char* skip_spaces(const char* s);
inline char* skip_spaces(char* s) { return const_cast<char*>(skip_spaces(static_cast<const char*>(s))); }

// Splits off the argument at `args`, in place, and returns where the next one starts. `*val` is null when
// the argument has no '='.
char* next_arg(char* args, char** param, char** val);

// Copies `length` characters of `cmdline` into `copy`, which has room for a terminator too, and calls
// visit(param, value) for each argument there, up to a bare "--" or until it returns false.
template <typename Visit>
void for_each_argument(char* copy, const char* cmdline, size_t length, Visit visit) {
  memmove(copy, cmdline, length);
  copy[length] = '\0';
  for (char* rest = skip_spaces(copy); *rest != '\0';) {
    char *param, *value;
    rest = next_arg(rest, &param, &value);
    if ((value == nullptr && strcmp(param, "--") == 0) || !visit(param, value)) return;
  }
}

// Whether `option` is one whole item of the comma-separated `list`.
bool parse_option_str(const char* list, const char* option);

}  // namespace boot
