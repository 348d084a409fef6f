// The option "video=efifb:".
#include "efistub/video_option.h"

#include "efistub/firmware/protocols.h"
#include "unpacker/runtime/number.h"
#include "unpacker/runtime/string.h"

namespace boot {
namespace {

bool take_decimal(const char*& text, u32& value) {
  if (!is_digit(*text)) return false;
  value = low32(simple_strtoull(text, &text, 10));
  return true;
}

video_option take_resolution(const char*& text) {
  video_option wanted{.kind = video_request::resolution, .format = ANY_PIXEL_FORMAT, .depth = ANY_DEPTH};
  if (!take_decimal(text, wanted.width) || !skip_prefix(text, "x") || !take_decimal(text, wanted.height))
    return {};
  if (!skip_prefix(text, "-")) return wanted;

  if (skip_prefix(text, "rgb"))
    wanted.format = static_cast<i32>(pixel_format::rgb);
  else if (skip_prefix(text, "bgr"))
    wanted.format = static_cast<i32>(pixel_format::bgr);
  else if (u32 depth; take_decimal(text, depth))
    wanted.depth = static_cast<u8>(depth);
  else
    return {};
  return wanted;
}

video_option take_item(const char*& text) {
  if (skip_prefix(text, "mode=")) return {video_request::mode, low32(simple_strtoull(text, &text, 0))};
  if (skip_prefix(text, "auto")) return {video_request::automatic};
  if (skip_prefix(text, "list")) return {video_request::list};
  return take_resolution(text);
}

}  // namespace

video_option gop_video_option;

void parse_gop_video_option(const char* items) {
  do {
    const video_option item = take_item(items);
    if (item.kind != video_request::none && (*items == '\0' || *items == ',')) gop_video_option = item;
    items = strchr(items, ',');
  } while (items != nullptr && *++items != '\0');
}

}  // namespace boot
