// The device properties of Apple firmware.
#include "efistub/properties.h"

#include "efistub/firmware/owned.h"
#include "efistub/print.h"
#include "unpacker/params.h"

namespace boot {
namespace {

constexpr u64 SUPPORTED_VERSION = 0x10000;

// Returns the size to try again with, or 0. Only a size that has grown is worth another try.
u32 try_to_capture(boot_params& bp, device_properties properties, u32 room) {
  pool_block<setup_data> node;
  if (failed(node.allocate(sizeof *node + room))) {
    stub_error("Failed to allocate memory for 'properties'");
    return 0;
  }
  u32 size = room;
  const efi_status status = properties.get_all(node.get() + 1, size);
  if (size > room) return status == EFI_BUFFER_TOO_SMALL ? size : 0;
  if (!failed(status)) append_setup_data(bp, *node.release(), SETUP_DATA_DEVICE_PROPERTIES, size);
  return 0;
}

}  // namespace

void capture_apple_properties(boot_params& bp) {
  if (!firmware_vendor_is(u"Apple")) return;
  const auto properties = find_protocol<device_properties>();
  if (!properties.present()) return;
  if (properties.version() != SUPPORTED_VERSION) {
    stub_error("Unsupported properties proto version");
    return;
  }
  u32 size = 0;
  properties.get_all(nullptr, size);
  while (size != 0) size = try_to_capture(bp, properties, size);
}

}  // namespace boot
