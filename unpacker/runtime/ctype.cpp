// The table of character classes, built from the ranges of ISO 8859-1.
#include "unpacker/runtime/ctype.h"

namespace boot {
namespace {

struct class_range {
  u8 flag, first, last;
};

// clang-format off
constexpr class_range CLASS_RANGES[] = {
    {CTYPE_UPPER, 'A', 'Z'},         {CTYPE_UPPER, 0xc0, 0xd6},       {CTYPE_UPPER, 0xd8, 0xde},
    {CTYPE_LOWER, 'a', 'z'},         {CTYPE_LOWER, 0xdf, 0xf6},       {CTYPE_LOWER, 0xf8, 0xff},
    {CTYPE_DIGIT, '0', '9'},
    {CTYPE_CONTROL, 0x00, 0x1f},     {CTYPE_CONTROL, 0x7f, 0x7f},
    {CTYPE_PUNCTUATION, '!', '/'},   {CTYPE_PUNCTUATION, ':', '@'},   {CTYPE_PUNCTUATION, '[', '`'},
    {CTYPE_PUNCTUATION, '{', '~'},   {CTYPE_PUNCTUATION, 0xa1, 0xbf}, {CTYPE_PUNCTUATION, 0xd7, 0xd7},
    {CTYPE_PUNCTUATION, 0xf7, 0xf7},
    {CTYPE_SPACE, '\t', '\r'},       {CTYPE_SPACE, ' ', ' '},         {CTYPE_SPACE, 0xa0, 0xa0},
    {CTYPE_HEX_LETTER, 'A', 'F'},    {CTYPE_HEX_LETTER, 'a', 'f'},
    {CTYPE_HARD_SPACE, ' ', ' '},    {CTYPE_HARD_SPACE, 0xa0, 0xa0},
};
// clang-format on

constexpr ctype_table build_table() {
  ctype_table table{};
  for (auto [flag, first, last] : CLASS_RANGES)
    for (unsigned c = first; c <= last; c++) table.classes[c] |= flag;
  return table;
}

}  // namespace

constinit const ctype_table _ctype = build_table();

}  // namespace boot
