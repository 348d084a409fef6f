// Looking words up in the loader's command line.
#include "unpacker/runtime/cmdline.h"

#include "arch/cpu.h"

namespace boot {
namespace {

// Reads the command line through one real-mode segment; the end of that window counts as a terminator.
class word_reader {
 public:
  explicit word_reader(uintptr_t address) : base_(address - address % 16), start_(address % 16) {}

  [[nodiscard]] char peek() const {
    return offset_ < WINDOW_SIZE ? static_cast<char>(arch::read_far_byte(base_, offset_)) : '\0';
  }
  [[nodiscard]] bool in_word() const { return static_cast<u8>(peek()) > ' '; }
  [[nodiscard]] int position() const { return static_cast<int>(offset_ - start_) + 1; }
  void advance() { offset_++; }

  // Passes over separators; false at the end of the line.
  bool find_word() {
    while (peek() != '\0' && !in_word()) advance();
    return in_word();
  }

  void skip_word() {
    while (in_word()) advance();
  }

  // Passes over as much of `text` as the word holds; true if that was all of it.
  bool match(const char* text) {
    for (; *text != '\0'; text++, advance())
      if (!in_word() || peek() != *text) return false;
    return true;
  }

 private:
  static constexpr u32 WINDOW_SIZE = 0x10000;

  uintptr_t base_;
  u32 start_;
  u32 offset_ = start_;
};

}  // namespace

int cmdline_value_lookup(uintptr_t cmdline_address, const char* option, char* buffer, int bufsize) {
  if (cmdline_address == 0) return -1;
  int length = -1;
  int stored = 0;
  for (word_reader line(cmdline_address); line.find_word(); line.skip_word()) {
    if (!line.match(option) || !line.match("=")) continue;
    for (length = stored = 0; line.in_word(); line.advance(), length++)
      if (stored < bufsize - 1) buffer[stored++] = line.peek();
  }
  if (bufsize > 0) buffer[stored] = '\0';
  return length;
}

int cmdline_flag_lookup(uintptr_t cmdline_address, const char* option) {
  if (cmdline_address == 0) return -1;
  for (word_reader line(cmdline_address); line.find_word(); line.skip_word()) {
    const int position = line.position();
    if (line.match(option) && !line.in_word()) return position;
  }
  return 0;
}

}  // namespace boot
