// Describing the firmware's framebuffer to the kernel.
#include "efistub/screen.h"

#include "efistub/firmware/owned.h"
#include "efistub/graphics_mode.h"
#include "efistub/print.h"

namespace boot {
namespace {

constexpr pixel_masks RGB_MASKS = {0x0000ff, 0x00ff00, 0xff0000, 0xff000000};
constexpr pixel_masks BGR_MASKS = {0xff0000, 0x00ff00, 0x0000ff, 0xff000000};

void describe_picture(screen_info& screen, u32 width, u32 height, const pixel_masks& masks) {
  screen.orig_video_isVGA = VIDEO_TYPE_EFI;
  screen.lfb_width = width;
  screen.lfb_height = height;
  mask_position_and_width(masks.red, screen.red_pos, screen.red_size);
  mask_position_and_width(masks.green, screen.green_pos, screen.green_size);
  mask_position_and_width(masks.blue, screen.blue_pos, screen.blue_size);
  mask_position_and_width(masks.reserved, screen.rsvd_pos, screen.rsvd_size);
  screen.lfb_depth = screen.red_size + screen.green_size + screen.blue_size + screen.rsvd_size;
}

void describe_framebuffer(screen_info& screen, const graphics_mode& mode, u64 base) {
  describe_picture(screen, mode.width, mode.height,
                   mode.format == pixel_format::bit_mask ? mode.masks
                   : mode.format == pixel_format::rgb    ? RGB_MASKS
                                                         : BGR_MASKS);
  screen.lfb_base = low32(base);
  screen.ext_lfb_base = high32(base);
  screen.lfb_linelength = mode.pixels_per_line * screen.lfb_depth / 8;
  screen.lfb_size = u32{screen.lfb_linelength} * screen.lfb_height;
  screen.pages = 1;
  screen.capabilities = VIDEO_CAPABILITY_EXACT | (high32(base) != 0 ? VIDEO_CAPABILITY_HIGH_BASE : 0);
}

// The firmware's console splitter has the protocol too, but only a real device is marked as a console.
graphics_output choose_display(const handle_list& handles) {
  graphics_output first{};
  for (const efi_handle handle : handles) {
    const auto display = protocol_on<graphics_output>(handle);
    if (!display.present() || !display.current_mode().has_framebuffer()) continue;
    if (u64 unused; !failed(handle_protocol(handle, CONSOLE_OUT_DEVICE_GUID, unused))) return display;
    if (!first.present()) first = display;
  }
  return first;
}

efi_status setup_graphics_output(screen_info& screen, const efi_guid& protocol, u64 handles_size) {
  handle_list handles;
  if (const efi_status status = handles.allocate(handles_size)) return status;
  if (const efi_status status = handles.locate(protocol)) return status;
  const graphics_output display = choose_display(handles);
  if (!display.present()) return EFI_NOT_FOUND;

  const u32 chosen = choose_graphics_mode(display);
  if (chosen != display.current_number() && failed(display.set_mode(chosen)))
    stub_error("Failed to set requested mode");
  describe_framebuffer(screen, display.current_mode(), display.framebuffer());
  return EFI_SUCCESS;
}

// A device on the PCI bus wins over one that only mirrors it.
void uga_screen_info(screen_info& screen) {
  handle_list handles;
  if (u64 size; handle_list::probe(uga_draw::GUID, size) != EFI_BUFFER_TOO_SMALL ||
                failed(handles.allocate(size)) || failed(handles.locate(uga_draw::GUID)))
    return;

  u32 width = 0, height = 0;
  bool noted = false;
  for (const efi_handle handle : handles) {
    const auto display = protocol_on<uga_draw>(handle);
    if (!display.present()) continue;
    const bool on_pci = protocol_on<pci_io>(handle).present();
    u32 its_width, its_height;
    if (failed(display.get_resolution(its_width, its_height)) || (noted && !on_pci)) continue;
    width = its_width;
    height = its_height;
    noted = true;
    if (on_pci) break;
  }
  if (width != 0 || height != 0) describe_picture(screen, width, height, BGR_MASKS);
}

}  // namespace

void setup_screen_info(boot_params& bp) {
  bp.screen_info = {};
  if (u64 size; handle_list::probe(graphics_output::GUID, size) != EFI_BUFFER_TOO_SMALL ||
                failed(setup_graphics_output(bp.screen_info, graphics_output::GUID, size)))
    uga_screen_info(bp.screen_info);
}

}  // namespace boot
