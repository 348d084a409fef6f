// The menu of video modes.
#include "setup/video/menu.h"

#include "setup/console.h"
#include "setup/format.h"
#include "setup/keyboard.h"
#include "setup/video/cards.h"
#include "unpacker/runtime/number.h"

namespace boot::setup {
namespace {

constexpr int MODES_FOR_THREE_COLUMNS = 20;
constexpr int MAX_ENTRY_LENGTH = 4;
constexpr int LETTERS = 26;

constexpr bool is_letter(char c) { return to_lower(c) >= 'a' && to_lower(c) <= 'z'; }

// Hexadecimal, but with the digits going on to 'z', so that a label alone is the position of its mode.
constexpr u32 entry_value(const char* text, int length) {
  u32 value = 0;
  for (int i = 0; i < length; i++)
    value = value * 16 + (is_digit(text[i]) ? text[i] - '0' : to_lower(text[i]) - 'a' + 10);
  return value;
}

constexpr u32 SCAN = entry_value("scan", 4);

int label_at(int position) {
  if (position < 10) return '0' + position;
  return position < 10 + LETTERS ? 'a' + position - 10 : ' ';
}

bool user_wants_list() {
  setup_puts("Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\n");
  kbd_flush();
  for (;;) {
    const u8 key = kbd_read_key_timeout();
    if (key == '\r') return true;
    if (key == ' ' || key == 0) return false;
    setup_putchar('\a');
  }
}

void print_cell(int position, const video_card& card, const video_mode_entry& mode) {
  char resolution[sizeof "65535x65535"];
  setup_sprintf(resolution, sizeof resolution, mode.depth != 0 ? "%dx%d" : "%d", mode.rows, mode.depth);
  setup_printf("%c %03X %4dx%-7s %-6s", label_at(position), mode.id != 0 ? mode.id : mode.size_id(),
               mode.cols, resolution, card.name);
}

void print_list() {
  int total = 0;
  for (const video_card* card : VIDEO_CARDS) total += card->nmodes;
  const int columns = total >= MODES_FOR_THREE_COLUMNS ? 3 : 1;
  for (int i = 0; i < columns; i++) setup_puts("Mode: Resolution:  Type: ");
  setup_putchar('\n');

  int position = 0;
  for (const video_card* card : VIDEO_CARDS) {
    for (const video_mode_entry& mode : *card) {
      if (mode.cols == 0 || mode.rows == 0) continue;
      print_cell(position, *card, mode);
      if (++position % columns == 0) setup_putchar('\n');
    }
  }
  if (position % columns != 0) setup_putchar('\n');
}

u32 read_entry() {
  char entry[MAX_ENTRY_LENGTH];
  int length = 0;
  for (char key; (key = static_cast<char>(kbd_read_key())) != '\r';) {
    if (key == '\b' && length > 0) {
      setup_puts("\b \b");
      length--;
    } else if ((is_digit(key) || is_letter(key)) && length < MAX_ENTRY_LENGTH) {
      entry[length++] = key;
      setup_putchar(key);
    }
  }
  setup_putchar('\n');
  return length != 0 ? entry_value(entry, length) : MODE_CURRENT;
}

}  // namespace

u16 video_menu() {
  if (!user_wants_list()) return MODE_CURRENT;
  for (;;) {
    print_list();
    setup_puts("Enter a video mode or \"scan\" to scan for additional modes: ");
    const u32 answer = read_entry();
    if (answer != SCAN) return answer;
    video_probe_cards(true);
  }
}

}  // namespace boot::setup
