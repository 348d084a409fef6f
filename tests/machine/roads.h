// The ways into the image, and what QEMU must be told to take each.
#pragma once

#include "tests/support/built.h"

namespace boot::test {

using words = std::vector<std::string>;

struct boot_plan {
  std::string road;
  std::string cmdline;
  host::path image = built("bootimage");
  host::path ramdisk;
  std::string loader_options;  // for the road's test loader, where it has one
  std::string cpu = "max";
  unsigned memory_mib = 512;
  words qemu_options;
  std::vector<host::path> disk_files;  // go beside the image on the disk of a UEFI test loader
  bool secure_boot = false;  // road uefi: the firmware checks the image and starts it, with no options
};

// The options that load and enter the image. Files that they need are made in `folder`.
words road_options(const boot_plan& plan, const host::scratch_folder& folder);

inline words operator+(words first, const words& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

}  // namespace boot::test
