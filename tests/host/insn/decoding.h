// What the decoder's tests share.
#pragma once

#include <gtest/gtest.h>

#include <sstream>

#include "coco/insn/insn.h"
#include "image/host.h"

namespace boot::test {

struct with_tables : testing::Test {
  with_tables() { inat_init_tables(); }
};

// "0f a2" as two bytes, in a block of just that size so that the sanitizer sees a read past them.
inline host::bytes code_from(const std::string& text) {
  host::bytes code;
  std::istringstream numbers(text);
  for (unsigned byte; numbers >> std::hex >> byte;) code.push_back(byte);
  code.shrink_to_fit();
  return code;
}

struct decoded : insn {
  int status;
};

inline decoded decode(host::byte_span code, insn_mode mode = INSN_MODE_64) {
  decoded result;
  result.status = insn_decode(result, code.data(), code.size(), mode);
  return result;
}

}  // namespace boot::test
