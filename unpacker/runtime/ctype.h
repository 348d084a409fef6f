// The character classes of ISO 8859-1.
#pragma once

#include "types.h"

namespace boot {

constexpr u8 CTYPE_UPPER = 0x01;
constexpr u8 CTYPE_LOWER = 0x02;
constexpr u8 CTYPE_DIGIT = 0x04;
constexpr u8 CTYPE_CONTROL = 0x08;
constexpr u8 CTYPE_PUNCTUATION = 0x10;
constexpr u8 CTYPE_SPACE = 0x20;
constexpr u8 CTYPE_HEX_LETTER = 0x40;
constexpr u8 CTYPE_HARD_SPACE = 0x80;

struct ctype_table {
  u8 classes[256];
};

extern const ctype_table _ctype;

inline bool is_space(char c) { return (_ctype.classes[static_cast<u8>(c)] & CTYPE_SPACE) != 0; }

}  // namespace boot
