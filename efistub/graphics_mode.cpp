// Choosing a graphics mode as `gop_video_option` asks.
#include "efistub/graphics_mode.h"

#include "efistub/print.h"
#include "efistub/video_option.h"

namespace boot {
namespace {

constexpr u32 LIST_PAUSE_MICROSECONDS = 10'000'000;

u8 gop_pixel_depth(const graphics_mode& mode) {
  if (mode.format != pixel_format::bit_mask) return 32;
  u8 position, size;
  mask_position_and_width(mode.masks.red | mode.masks.green | mode.masks.blue | mode.masks.reserved, position,
                          size);
  return size;
}

bool query_usable(graphics_output display, u32 number, graphics_mode& mode) {
  return !failed(display.query_mode(number, mode)) && mode.has_framebuffer();
}

u32 choose_by_number(graphics_output display, u32 wanted) {
  if (wanted == display.current_number()) return wanted;
  graphics_mode mode;
  if (wanted >= display.mode_count())
    stub_error("Requested mode is invalid");
  else if (failed(display.query_mode(wanted, mode)))
    stub_error("Couldn't get mode information");
  else if (!mode.has_framebuffer())
    stub_error("Invalid PixelFormat");
  else
    return wanted;
  return display.current_number();
}

bool matches(graphics_output display, u32 number, const video_option& wanted) {
  graphics_mode mode;
  return query_usable(display, number, mode) && mode.width == wanted.width && mode.height == wanted.height &&
         (wanted.format == ANY_PIXEL_FORMAT || wanted.format == static_cast<i32>(mode.format)) &&
         (wanted.depth == ANY_DEPTH || wanted.depth == gop_pixel_depth(mode));
}

u32 choose_by_resolution(graphics_output display, const video_option& wanted) {
  const u32 current = display.current_number();
  if (matches(display, current, wanted)) return current;
  for (u32 number = 0; number < display.mode_count(); number++)
    if (number != current && matches(display, number, wanted)) return number;
  stub_error("Couldn't find requested mode");
  return current;
}

// The larger area wins, and then the greater depth.
u64 merit(const graphics_mode& mode) { return join64(mode.width * mode.height, gop_pixel_depth(mode)); }

u32 choose_best(graphics_output display) {
  const u32 current = display.current_number();
  u32 best = current;
  u64 best_merit = merit(display.current_mode());
  for (u32 number = 0; number < display.mode_count(); number++) {
    graphics_mode mode;
    if (number == current || !query_usable(display, number, mode) || merit(mode) <= best_merit) continue;
    best = number;
    best_merit = merit(mode);
  }
  return best;
}

const char* format_name(pixel_format format) {
  switch (format) {
    case pixel_format::rgb: return "rgb";
    case pixel_format::bgr: return "bgr";
    case pixel_format::bit_mask: return "";
    case pixel_format::blt_only: return "blt";
    default: return "xxx";
  }
}

void list_modes(graphics_output display) {
  efi_stub_print("Available graphics modes are 0-%u\n", display.mode_count() - 1);
  console_out_utf8("  * = current mode\n  - = unusable mode\n");
  for (u32 number = 0; number < display.mode_count(); number++) {
    graphics_mode mode;
    if (failed(display.query_mode(number, mode))) continue;
    efi_stub_print("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", number,
                   number == display.current_number() ? '*' : ' ', mode.has_framebuffer() ? ' ' : '-',
                   mode.width, mode.height, format_name(mode.format),
                   mode.format == pixel_format::bit_mask ? gop_pixel_depth(mode) : 0);
  }
}

void let_user_read() {
  console_out_utf8("\nPress any key to continue (or wait 10 seconds)\n");
  efi_input_key key;
  const efi_status status = wait_key_or_timeout(LIST_PAUSE_MICROSECONDS, key);
  if (!failed(status) || status == EFI_TIMEOUT) return;
  stub_error("Unable to read key, continuing in 10 seconds");
  stall(LIST_PAUSE_MICROSECONDS);
}

}  // namespace

void mask_position_and_width(u32 mask, u8& position, u8& size) {
  position = mask != 0 ? __builtin_ctz(mask) : 0;
  size = mask != 0 ? 32 - __builtin_clz(mask) - position : 0;
}

u32 choose_graphics_mode(graphics_output display) {
  switch (gop_video_option.kind) {
    case video_request::mode: return choose_by_number(display, gop_video_option.mode);
    case video_request::resolution: return choose_by_resolution(display, gop_video_option);
    case video_request::automatic: return choose_best(display);
    case video_request::list:
      list_modes(display);
      let_user_read();
      break;
    case video_request::none: break;
  }
  return display.current_number();
}

}  // namespace boot
