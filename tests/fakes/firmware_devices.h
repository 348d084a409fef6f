// The optional protocols of the fake firmware. Each is installed by making one, and must outlive the boot.
#pragma once

#include "tests/fakes/firmware.h"

namespace boot::fake {

// The firmware's functions keep pointers to their device.
struct device {
  device() = default;
  device(const device&) = delete;
  device& operator=(const device&) = delete;
};

struct random_source : device {
  explicit random_source(firmware& on);

  bool has_raw = true;
  std::function<host::bytes(u64 size, bool raw)> draw = [](u64 size, bool raw) {
    return host::bytes(size, raw ? 'r' : 'd');
  };
};

// Without a name it is the image's own volume. A `path_parser` leads to one with a name.
struct volume : device {
  explicit volume(firmware& on, char name = 0);

  std::map<std::u16string, host::bytes> files;
  std::map<std::u16string, u64> claimed_sizes;  // what GetInfo says, where that is not the truth
  std::function<u64(u64 asked)> reported_read = [](u64 asked) { return asked; };
  std::vector<u64> reads;
  std::vector<std::u16string> opened;
  unsigned open_handles = 0;

 private:
  u64 open(firmware& on, const std::u16string& name);
};

// "V:NAME" is a file on the volume V, whose node has no terminator, and "V:" is the volume itself.
struct path_parser : device {
  explicit path_parser(firmware& on);
};

struct ramdisk_source : device {
  ramdisk_source(firmware& on, host::bytes contents);
};

struct measurer : device {
  enum kind { tpm, confidential };
  measurer(firmware& on, kind which);

  struct event {
    host::bytes data;
    host::bytes record;
  };
  std::vector<event> events;

  // By format: the addresses of the first and the last entry.
  std::map<u32, std::pair<u64, u64>> logs;
};

struct display_mode {
  u32 width, height, format;
  std::array<u32, 4> masks;
  u32 line_pixels = width;
};

struct graphics_device : device {
  graphics_device(firmware& on, std::vector<display_mode> modes, u64 framebuffer, bool is_console = false);
};

struct uga_display : device {
  uga_display(firmware& on, u32 width, u32 height, bool on_pci);
};

// Firmware that has not copied a device's ROM into memory may still give its size, with no image.
struct pci_device : device {
  enum rom_image { placed, not_placed };
  pci_device(firmware& on, u8 bus, u8 slot, u16 device_class, const host::bytes& rom = {},
             rom_image image = placed);

  u64 handle;
  std::map<u64, u16> config;
};

struct property_store : device {
  property_store(firmware& on, host::bytes properties, u64 version = 0x10000);

  u32 growth = 0;  // bytes gained after the first question
  // What a buffer too small for the properties is answered with; the size is reported all the same.
  efi_status short_answer = EFI_BUFFER_TOO_SMALL;
};

// Both kinds write what they are asked to do into `changes`.
struct memory_protection : device {
  struct space {
    u64 start, size, attributes;
    u32 type = 2;
  };

  explicit memory_protection(firmware& on);                    // the memory-attribute protocol
  memory_protection(firmware& on, std::vector<space> spaces);  // the DXE services

  std::vector<std::string> changes;

 private:
  efi_status note(const std::string& what, u64 start, u64 size, u64 attributes);
};

struct acceptance_protocol : device {
  explicit acceptance_protocol(firmware& on);
};

}  // namespace boot::fake
