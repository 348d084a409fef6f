// What the image handed over, read from the boot protocol's published offsets. The image's own records and
// helpers are left out on purpose: a slip in them would otherwise pass unseen, shared by the image and the
// kernel that checks it.
#pragma once

#include "types.h"

namespace standin {

using boot::memory_range;
using boot::u16;
using boot::u32;
using boot::u64;
using boot::u8;

constexpr u64 BLOCK_SIZE = 4096;
constexpr u64 E820_ENTRY_SIZE = 20;  // packed: u64 addr, u64 size, u32 type

struct handed_e820_entry {
  u64 addr;
  u64 size;
  u32 type;
};

class handed_block {
 public:
  explicit handed_block(u64 address) : address_(address) {}

  [[nodiscard]] u64 address() const { return address_; }
  [[nodiscard]] u8 loadflags() const { return read<u8>(0x211); }
  [[nodiscard]] u32 efi_loader_signature() const { return read<u32>(0x1c0); }
  [[nodiscard]] u8 secure_boot() const { return read<u8>(0x1ec); }
  [[nodiscard]] u8 sentinel() const { return read<u8>(0x1ef); }
  [[nodiscard]] u64 acpi_rsdp_addr() const { return read<u64>(0x070); }
  [[nodiscard]] u64 cmd_line_ptr() const { return wide(0x0c8, 0x228); }
  [[nodiscard]] memory_range ramdisk() const { return {wide(0x0c0, 0x218), wide(0x0c4, 0x21c)}; }
  [[nodiscard]] u64 first_setup_data() const { return read<u64>(0x250); }

  // The table holds 128 entries; any further ones come in a `setup_data` node.
  [[nodiscard]] unsigned e820_entries() const { return read<u8>(0x1e8) < 128 ? read<u8>(0x1e8) : 128; }
  [[nodiscard]] handed_e820_entry e820_entry(unsigned i) const {
    return e820_at(address_ + 0x2d0 + E820_ENTRY_SIZE * i);
  }

  static handed_e820_entry e820_at(u64 address) {
    return {at<u64>(address), at<u64>(address + 8), at<u32>(address + 16)};
  }

  template <typename T>
  static T at(u64 address) {
    T value;
    __builtin_memcpy(&value, reinterpret_cast<const void*>(address), sizeof value);
    return value;
  }

 private:
  template <typename T>
  [[nodiscard]] T read(u32 offset) const {
    return at<T>(address_ + offset);
  }
  // A 64-bit value whose high half lies apart from the low half.
  [[nodiscard]] u64 wide(u32 high, u32 low) const { return u64{read<u32>(high)} << 32 | read<u32>(low); }

  u64 address_;
};

// A node of the `setup_data` chain: u64 next, u32 type, u32 len, then the data.
struct handed_node {
  u64 address;

  [[nodiscard]] u64 next() const { return handed_block::at<u64>(address); }
  [[nodiscard]] u32 type() const { return handed_block::at<u32>(address + 8); }
  [[nodiscard]] u32 len() const { return handed_block::at<u32>(address + 12); }
  [[nodiscard]] u64 data() const { return address + 16; }
  [[nodiscard]] memory_range range() const { return {address, 16 + u64{len()}}; }
};

template <typename Visit>
void for_each_node(const handed_block& block, Visit visit) {
  for (u64 node = block.first_setup_data(); node != 0; node = handed_node{node}.next())
    visit(handed_node{node});
}

}  // namespace standin
