// Splitting a writable copy of the command line into arguments, with quotes.
#pragma once

namespace boot {

const char* skip_spaces(const char* s);
inline char* skip_spaces(char* s) { return const_cast<char*>(skip_spaces(static_cast<const char*>(s))); }

// Splits off the argument at `args`, in place, and returns where the next one starts. `*val` is null when
// the argument has no '='.
char* next_arg(char* args, char** param, char** val);

// Whether `option` is one whole item of the comma-separated `list`.
bool parse_option_str(const char* list, const char* option);

}  // namespace boot
