// The formatter. Its fuzzer compares the integer conversions with the C library's; here is what differs.
#include "efistub/format.h"

#include <gtest/gtest.h>

namespace boot {
namespace {

// Checks the formatter's results against fixed strings, mostly through a helper that formats into
// a local buffer and returns the text. The later tests call snprintf directly, to see what a short
// buffer holds and how far the input is read.
template <typename... Arguments>
std::string formatted(const char* format, Arguments... arguments) {
  char buffer[64];
  const int length = snprintf(buffer, sizeof buffer, format, arguments...);
  // The returned length is that of the uncut text, so a result must stay below 64 bytes or this
  // reads past the buffer.
  EXPECT_EQ(buffer[length], '\0');
  // Built from the length, not up to the first NUL, because "%c" of 0 puts a NUL into the text.
  return {buffer, buffer + length};
}

TEST(Format, Directives) {
  const char* const null = nullptr;
  // A directive that is not understood ends the output, as "a%5%b" gives "a". Widths and
  // precisions of wide text count UTF-8 bytes: "Hé€" takes 1 + 2 + 3, so a width of 8 adds two
  // spaces.
  const std::pair<std::string, std::string> cases[] = {
      {formatted("%04d|%-4d|%+ d|% d|%+u", -5, -5, 5, 5, 5), "-005|-5  |+5| 5|5"},
      {formatted("%.0d|%05.2d|%*d|%.*d", 0, 7, -4, 42, -1, 42), "|   07|42  |42"},
      {formatted("%hhd %hhu %hd", 0x1ff, 0x1ff, 0x18000), "-1 255 -32768"},
      {formatted("%lu %lld", U64_MAX, INT64_MIN), "18446744073709551615 -9223372036854775808"},
      {formatted("%#x|%#.0x|%#X|%#06x", 0, 0, 255, 255), "0x0||0XFF|0x00ff"},
      {formatted("%#o %#o %#.0o %#.3o %lo", 8, 0, 0, 8, U64_MAX), "010 0 0 010 1777777777777777777777"},
      {formatted("%p %#p", null, pointer_to(0xa000)), "0000000000000000 0x000000000000a000"},
      {formatted("%s|%.5s|%.6ls|%.2s|%05s", null, null, null, "abc", "ab"), "(null)||(null)|ab|   ab"},
      {formatted("%c|%lc|%-3lc|", 0, 0, 0xe9), std::string("\0||\xc3\xa9 |", 7)},
      {formatted("100%% a%qb"), "100% a"},
      {formatted("a%5%b"), "a"},
      {formatted("a%lhdb", 1), "a"},
      {formatted("a%"), "a"},
      {formatted("%8ls|", u"Hé€"), "  H\xc3\xa9\xe2\x82\xac|"},
      {formatted("%ls", u"\U0001f600"), "\xf0\x9f\x98\x80"},
      {formatted("%ls", u"\xd800!\xdc00"), "\xef\xbf\xbd!\xef\xbf\xbd"},
      {formatted("%.4ls|%.3ls|%.2ls", u"A\U0001f600", u"\xd800!", u"aé"), "A||a"},
  };
  for (const auto& [got, expected] : cases) EXPECT_EQ(got, expected);
}

TEST(Format, CutOutputKeepsItsLengthAndEndsOnAWholeCharacter) {
  char buffer[6] = "#####";
  EXPECT_EQ(snprintf(buffer, 0, "abc"), 3);
  EXPECT_STREQ(buffer, "#####");
  EXPECT_EQ(snprintf(buffer, 4, "%6d", 12345), 6);
  EXPECT_STREQ(buffer, " 12");
  // The text needs 1 + 3 + 1 bytes. Three fit before the NUL, but after 'a' only two are left for
  // the three of '€', so it is dropped whole.
  EXPECT_EQ(snprintf(buffer, 4, "%ls", u"a€b"), 5);
  EXPECT_STREQ(buffer, "a");
}

TEST(Format, APrecisionBoundsTheReadingOfUnterminatedText) {
  // The vector has no terminator. Its units make 1 + 2 = 3 bytes, so the precision is used up
  // exactly where the vector ends.
  const std::vector<u16> units = {'a', 0xe9};
  EXPECT_EQ(formatted("%.3ls", units.data()), "a\xc3\xa9");
}

}  // namespace
}  // namespace boot
