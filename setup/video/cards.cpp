// Finding the card for a mode id.
#include "setup/video/cards.h"

#include "setup/params.h"
#include "setup/video/registers.h"
#include "setup/video/screen.h"

namespace boot::setup {
namespace {

bool video_cards_probed[2];

int set_on_card(const video_card& card, const video_mode_entry& entry) {
  const int result = card.set_mode(&entry);
  if (result == 0) boot_params.hdr.vid_mode = entry.id;
  return result;
}

int find_and_set(u16 id) {
  int position = 0;
  for (const video_card* card : VIDEO_CARDS) {
    for (const video_mode_entry& entry : *card) {
      const bool counted = entry.cols != 0 || entry.rows != 0;
      if ((counted && id == position) || id == entry.id || id == entry.size_id())
        return set_on_card(*card, entry);
      if (counted) position++;
    }
  }
  for (const video_card* card : VIDEO_CARDS)
    if (id >= card->xmode_first && id < card->xmode_first + card->xmode_n) return set_on_card(*card, {id});
  return -1;
}

// Some BIOSes leave part of one more row visible at the bottom.
void recalculate_vertical_end() {
  const u32 rows = video_forced_rows != 0 ? video_forced_rows : bios_text_rows();
  const u32 end = static_cast<u8>(bios_font_height()) * rows - 1;
  const u16 crtc = crtc_port();
  write_indexed(read_indexed(crtc, CRTC_RETRACE_END) & ~CRTC_WRITE_PROTECT, crtc, CRTC_RETRACE_END);
  write_indexed(end, crtc, CRTC_DISPLAY_END);

  u8 overflow = read_indexed(crtc, CRTC_OVERFLOW) & ~(OVERFLOW_DISPLAY_END_8 | OVERFLOW_DISPLAY_END_9);
  if ((end & bit(8)) != 0) overflow |= OVERFLOW_DISPLAY_END_8;
  if ((end & bit(9)) != 0) overflow |= OVERFLOW_DISPLAY_END_9;
  write_indexed(overflow, crtc, CRTC_OVERFLOW);
}

}  // namespace

void video_probe_cards(bool unsafe) {
  if (video_cards_probed[unsafe]) return;
  video_cards_probed[unsafe] = true;
  for (video_card* card : VIDEO_CARDS)
    if (card->unsafe == unsafe) card->nmodes = card->probe();
}

bool video_mode_defined(u16 id) {
  for (const video_card* card : VIDEO_CARDS)
    for (const video_mode_entry& entry : *card)
      if (entry.id == id) return true;
  return false;
}

int video_set_mode(u16 mode) {
  if (mode == MODE_CURRENT) return 0;
  if (mode == MODE_NORMAL) mode = MODE_80X25;
  if (mode == MODE_EXTENDED) mode = MODE_8X8_FONT;

  const int result = find_and_set(mode & ~MODE_RECALCULATE);
  if (result == 0 && (mode & MODE_RECALCULATE) != 0) recalculate_vertical_end();
  return result;
}

}  // namespace boot::setup
