// The image's load options, and the command line that is made of them.
#include "efistub/load_options.h"

#include "bootparam.h"
#include "efistub/firmware/owned.h"
#include "efistub/format.h"
#include "efistub/measure.h"
#include "efistub/print.h"
#include "unpacker/runtime/ctype.h"

namespace boot {
namespace {

// A description, a device path and the optional data follow.
struct [[gnu::packed]] efi_load_option {
  u32 attributes;
  u16 file_path_list_length;
};
static_assert(sizeof(efi_load_option) == 6);

constexpr u32 LOAD_OPTION_ACTIVE = 0x0001;
constexpr u32 LOAD_OPTION_HIDDEN = 0x0008;
constexpr u32 LOAD_OPTION_CATEGORY = 0x1f00;
constexpr u8 DEVICE_PATH_TYPE_BITS = 0x7f;

bool descriptor_reported;

bool skip_description(load_options& rest) {
  while (rest.has_unit())
    if (rest.take() == 0) return true;
  return false;
}

bool skip_device_path(load_options& rest) {
  while (rest.size >= sizeof(efi_device_path)) {
    const auto node = load<efi_device_path>(rest.data);
    if (node.length < sizeof node || node.length > rest.size) return false;
    rest.skip(node.length);
    if ((node.type & DEVICE_PATH_TYPE_BITS) == DEVICE_PATH_END && node.sub_type == DEVICE_PATH_END_ENTIRE)
      return true;
  }
  return false;
}

// The length in UTF-8 of the first line of `text`, cut at a word boundary if it is too long.
u32 cmdline_length(load_options text) {
  u32 length = 0, last_cut_point = 0;
  bool quoted = false;
  while (text.has_unit()) {
    const char16_t unit = text.take();
    if (unit == 0 || unit == '\n' || (is_high_surrogate(unit) && !text.has_unit())) break;
    if (unit == '"') quoted = !quoted;
    if (unit < 0x80 && is_space(static_cast<char>(unit)) && !quoted) last_cut_point = length;

    const bool pair = is_high_surrogate(unit) && is_low_surrogate(text.peek());
    if (pair) text.take();
    length += pair ? 4 : utf8_length(unit);
    if (length > CMDLINE_MAX_LENGTH) {
      stub_error("Command line is too long: truncated to %d bytes", last_cut_point);
      return last_cut_point;
    }
  }
  return length;
}

}  // namespace

void unwrap_load_option_descriptor(load_options& options) {
  if (options.size < sizeof(efi_load_option)) return;
  const auto record = load<efi_load_option>(options.data);
  if ((record.attributes & ~(LOAD_OPTION_ACTIVE | LOAD_OPTION_HIDDEN | LOAD_OPTION_CATEGORY)) != 0) return;

  load_options rest = options;
  rest.skip(sizeof record);
  if (!skip_description(rest)) return;
  const u32 size_with_path = rest.size;
  if (!skip_device_path(rest) || size_with_path - rest.size != record.file_path_list_length) return;

  options = rest;
  if (options.size == 0) options.data = nullptr;
  if (descriptor_reported) return;
  descriptor_reported = true;
  stub_warning("[Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor");
  stub_warning("[Firmware Bug]: Using OptionalData as a workaround");
}

char* load_options_to_cmdline(loaded_image image) {
  load_options options(image);
  if (options.size != 0)
    measure_tagged_data(address_of(options.data), options.size, TAGGED_EVENT_LOAD_OPTIONS);
  unwrap_load_option_descriptor(options);

  const u32 length = cmdline_length(options);
  pool_block<char> cmdline;
  if (failed(cmdline.allocate(length + 1))) return nullptr;
  snprintf(cmdline.get(), length + 1, "%.*ls", length, options.data);
  return cmdline.release();
}

}  // namespace boot
