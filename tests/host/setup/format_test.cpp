// The setup program's formatter.
#include "setup/format.h"

#include <gtest/gtest.h>

namespace boot::setup {
namespace {

// Every call also checks the returned count against the length of the stored text, so the count
// leaves out the terminator and, when text is cut off, counts only what was stored.
template <typename... Arguments>
std::string formatted(const char* fmt, Arguments... arguments) {
  char buffer[64];
  const int count = setup_sprintf(buffer, sizeof buffer, fmt, arguments...);
  EXPECT_EQ(count, std::ssize(std::string(buffer))) << fmt;
  return buffer;
}

TEST(SetupFormat, Numbers) {
  const struct {
    const char* fmt;
    int value;
    // Some rows differ from the C library: a precision does not cancel the 0 flag ("%08.4d" of 42
    // fills all eight places), and "%.d" of 0 still prints a digit. An h keeps the low 16 bits, so
    // 0x18000 becomes 0x8000, which is -32768 when signed.
    const char* text;
  } cases[] = {
      {"%d", 0, "0"},
      {"%5d", 42, "   42"},
      {"%-5i|", 42, "42   |"},
      {"%05d", -42, "-0042"},
      {"%-05d|", -42, "-42  |"},
      {"%+ 5d", 42, "  +42"},
      {"% d", 42, " 42"},
      {"%+u", -1, "4294967295"},
      {"%d", INT32_MIN, "-2147483648"},
      {"%8.4d", -42, "   -0042"},
      {"%08.4d", 42, "00000042"},
      {"%.d", 0, "0"},
      {"%#x", 255, "0xff"},
      {"%#08X", 255, "0X0000FF"},
      {"%#5o", 8, "  010"},
      {"%#u", 8, "8"},
      {"%o", -1, "37777777777"},
      {"%hd", 0x18000, "-32768"},
      {"%hx", 0x18000, "8000"},
      {"%lx", 0x18000, "18000"},
      {"%Lu", 7, "7"},
      {"%3c", 0x100 + 'a', "  a"},
      {"%-3c|", 'a', "a  |"},
  };
  for (auto [fmt, value, text] : cases) EXPECT_EQ(formatted(fmt, value), text) << fmt;
}

TEST(SetupFormat, TextsPointersAndFieldsFromArguments) {
  EXPECT_EQ(formatted("%.2s|%5s|%-5s|%.s|", "abc", "abc", "abc", "abc"), "ab|  abc|abc  ||");
  // A negative width from an argument means left-justified, so -3 pads "2" to "2  ". A negative
  // precision counts as zero and prints nothing.
  EXPECT_EQ(formatted("%*d|%*d|%.*s|%.*s|", 3, 1, -3, 2, 1, "abc", -1, "abc"), "  1|2  |a||");
  EXPECT_EQ(formatted("%p %6p", pointer_to(0x12ab), pointer_to(0x12ab)), "000012AB   12AB");
  int so_far = 0;
  EXPECT_EQ(formatted("%3d%n.", 1, &so_far), "  1.");
  EXPECT_EQ(so_far, 3);
}

// An unknown conversion loses its width and takes no argument, so the 1 is still there for %d. A
// directive cut off by the end of the format leaves just its percent sign.
TEST(SetupFormat, WhatIsNoDirectiveIsCopied) { EXPECT_EQ(formatted("%% %5q %d %-3.2h", 1), "% %q 1 %"); }

TEST(SetupFormat, StopsAtItsBound) {
  // The 62 spaces and the "1" fill 63 bytes and the terminator takes the 64th, so "23" and all
  // that follows are dropped.
  EXPECT_EQ(formatted("%62s%d and %s", "", 123, "more"), std::string(62, ' ') + "1");
}

}  // namespace
}  // namespace boot::setup
