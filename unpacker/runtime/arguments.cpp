// Splitting a writable copy of the command line into arguments.
#include "unpacker/runtime/arguments.h"

#include "unpacker/runtime/ctype.h"
#include "unpacker/runtime/string.h"

namespace boot {

const char* skip_spaces(const char* s) {
  while (is_space(*s)) s++;
  return s;
}

char* next_arg(char* args, char** param, char** val) {
  bool quoted = *args == '"';
  if (quoted) args++;

  char* equals = nullptr;
  char* end = args;
  for (bool in_quotes = quoted; *end != '\0' && (in_quotes || !is_space(*end)); end++) {
    if (*end == '=' && equals == nullptr && end != args) equals = end;
    if (*end == '"') in_quotes = !in_quotes;
  }

  *param = args;
  *val = nullptr;
  if (equals != nullptr) {
    *equals = '\0';
    *val = equals + 1;
    if (**val == '"') {
      ++*val;
      quoted = true;
    }
  }
  if (quoted && end != args && end[-1] == '"') end[-1] = '\0';

  if (*end == '\0') return end;
  *end = '\0';
  return skip_spaces(end + 1);
}

bool parse_option_str(const char* list, const char* option) {
  while (*list != '\0') {
    const char* after = list;
    if (skip_prefix(after, option) && (*after == '\0' || *after == ',')) return true;
    const char* comma = strchr(list, ',');
    if (comma == nullptr) break;
    list = comma + 1;
  }
  return false;
}

}  // namespace boot
