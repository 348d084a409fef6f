// Any directive with any argument into a buffer of any size.
#include <cstring>
#include <string>
#include <vector>

#include "efistub/format.h"
#include "tests/fuzz/fuzz.h"

namespace boot::test {
namespace {

// The buffer has just that size, so that the sanitizer sees a write behind it.
template <typename Argument>
void check(const std::string& format, int width, int precision, Argument argument, size_t size,
           bool as_in_c) {
  std::vector<char> buffer(size);
  const int length = snprintf(buffer.data(), size, format.c_str(), width, precision, argument);
  require(length >= 0, "the length is not negative");
  require(length == snprintf(nullptr, 0, format.c_str(), width, precision, argument),
          "the length is the whole text's");
  require(size == 0 || buffer[min<size_t>(length, size - 1)] == '\0', "the text is terminated");
  if (!as_in_c || length > 4096) return;

  std::vector<char> expected(size);
  require(length == std::snprintf(expected.data(), size, format.c_str(), width, precision, argument) &&
              buffer == expected,
          "the text is the C library's");
}

}  // namespace

void fuzz(FuzzedDataProvider& input) {
  std::string flags;
  for (int i = input.ConsumeIntegralInRange(0, 4); i > 0; i--)
    flags += input.PickValueInArray({'-', '+', ' ', '#', '0'});
  const std::string modifier = input.PickValueInArray({"", "h", "hh", "l", "ll"});
  const char conversion = input.ConsumeIntegral<char>();
  const std::string format = "<%" + flags + "*.*" + modifier + conversion + ">";

  const auto field = [&] {
    return input.ConsumeBool() ? input.ConsumeIntegral<int>() : input.ConsumeIntegral<i8>();
  };
  const int width = field();
  const int precision = field();
  const size_t size = input.ConsumeIntegral<u8>();

  if (conversion != 's') {
    // C gives "%#x" of 0 no prefix.
    const bool as_in_c = conversion != '\0' && std::strchr("diuoxX", conversion) != nullptr &&
                         (flags.find('#') == std::string::npos || conversion == 'o');
    return check(format, width, precision, input.ConsumeIntegral<u64>(), size, as_in_c);
  }
  std::vector<char> text = input.ConsumeRemainingBytes<char>();
  text.resize(align_up(text.size(), 2) + 2);
  text.shrink_to_fit();
  check(format, width, precision, text.data(), size, false);

  // Without a directive that takes an argument, the text will do as the format.
  if (std::strpbrk(text.data(), "*csdiuoxXp") == nullptr) check(text.data(), 0, 0, 0, size, false);
}

}  // namespace boot::test
