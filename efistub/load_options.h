// The image's load options, and the command line that is made of them.
#pragma once

#include "efistub/firmware/protocols.h"

namespace boot {

// UTF-16 text from outside: it need not be aligned or terminated, and an odd last byte does not count.
struct load_options {
  const u8* data;
  u32 size;  // in bytes

  explicit load_options(loaded_image image)
      : data(image.load_options()), size(data != nullptr ? image.load_options_size() : 0) {}

  [[nodiscard]] bool has_unit() const { return size >= sizeof(char16_t); }
  [[nodiscard]] char16_t peek() const { return load<char16_t>(data); }

  void skip(u32 bytes) {
    data += bytes;
    size -= bytes;
  }

  char16_t take() {
    const char16_t unit = peek();
    skip(sizeof unit);
    return unit;
  }
};

// Some firmware passes the boot entry's whole EFI_LOAD_OPTION record. This reduces one to its optional data.
void unwrap_load_option_descriptor(load_options& options);

// UTF-8 in a pool block, or null if there is no memory for it.
char* load_options_to_cmdline(loaded_image image);

}  // namespace boot
