// What the stub's tests share. Nearly all of them run a whole boot, on firmware of each width.
#pragma once

#include <gmock/gmock.h>

#include "tests/fakes/firmware_devices.h"
#include "unpacker/params.h"

// Runs fake firmware through a whole boot and gives a test the boot_params block that the kernel
// was entered with. A suite made by the macro runs each TEST_P at 32 and at 64, and handed_over
// boots the firmware and turns any other ending into an exception. The remaining helpers follow
// addresses in that block to the RAM disk and the setup data, or build expected console lines and
// memory map entries.
#define SUITE_AT_BOTH_WIDTHS(name)                                        \
  struct name : testing::TestWithParam<unsigned> {}; /* NOLINT: a name */ \
  INSTANTIATE_TEST_SUITE_P(Width, name, testing::Values(32U, 64U), testing::PrintToStringParamName())

namespace boot::test {

using fake::DEVICE_ERROR;
using fake::firmware;
using fake::outcome;
using host::bytes;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

constexpr char MEMORY_MAP_TABLE[] = "800f683f-d08b-423a-a293-965c3c6fe2b4";
constexpr char INITRD_TABLE[] = "5568e427-68fc-4f3d-ac74-ca555231cc68";
constexpr char SEED_TABLE[] = "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b";
constexpr char EVENT_LOG_TABLE[] = "b7799cb0-eca2-4943-9667-1fae07b747fa";
constexpr char UNACCEPTED_TABLE[] = "d5d1de3c-105c-44f9-9ea9-bcef98120031";
constexpr char GLOBAL_VARIABLE[] = "8be4df61-93ca-11d2-aa0d-00e098032b8c";

// The block of a boot that must reach the kernel.
inline boot_params& handed_over(firmware& on, boot_params* bp = nullptr) {
  const outcome end = on.boot(bp);
  // Throwing, not EXPECT, stops the test here, so no caller goes on with the params of a boot that
  // never entered the kernel.
  if (end.kind != outcome::entered_kernel) throw host::failure("the boot failed:\n" + on.console());
  return *end.params;
}

inline boot_params& handed_over(firmware& on, std::string_view load_options) {
  on.set_load_options(load_options);
  return handed_over(on);
}

inline std::string error_line(const std::string& text) { return "EFI stub: ERROR: " + text + "\n"; }
inline std::string warning_line(const std::string& text) { return "EFI stub: WARNING: " + text + "\n"; }

inline bytes ascii(std::string_view text) { return {text.begin(), text.end()}; }

template <typename T>
T value_at(u64 address) {
  return load<T>(pointer_to(address));
}

inline bytes ramdisk_of(const boot_params& bp) {
  return fake::bytes_at(ramdisk_range(bp).start, ramdisk_range(bp).size);
}

// The data of each node of this type.
inline std::vector<bytes> nodes_of(const boot_params& bp, u32 type) {
  std::vector<bytes> found;
  // The data begins right behind each header, at &node + 1, and len counts the data alone. Nodes
  // come back in chain order.
  for (const setup_data& node : setup_data_chain(bp))
    if (node.type == type) found.push_back(fake::bytes_at(address_of(&node + 1), node.len));
  return found;
}

// Takes the size in bytes but stores whole pages: a remainder is dropped, and less than PAGE_SIZE
// gives an empty entry.
inline efi_memory_descriptor memory(u32 type, u64 start, u64 size, u64 attribute = 0) {
  return {static_cast<efi_memory_type>(type), 0, start, 0, size / PAGE_SIZE, attribute};
}

// Descriptors that merge with nothing.
inline void add_islands(firmware& on, unsigned count) {
  // Each is one page long and the next starts 1 MiB further up, so no two of them touch.
  for (unsigned i = 0; i < count; i++) on.map.push_back(memory(0, 8 * GIB + i * MIB, PAGE_SIZE));
}

}  // namespace boot::test
