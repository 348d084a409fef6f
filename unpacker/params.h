// The boot parameter block in use, and ways to read what it points at.
#pragma once

#include "bootparam.h"

namespace boot {

extern boot_params* active_boot_params;

// Clears everything that a loader which copied the file's whole first sector cannot have meant.
void sanitize_boot_params(boot_params& bp);

u64 get_cmd_line_ptr();
int boot_cmdline_value_lookup(const char* option, char* buffer, int bufsize);
int boot_cmdline_flag_lookup(const char* option);

inline u64 cmdline_address(const boot_params& bp) { return join64(bp.ext_cmd_line_ptr, bp.hdr.cmd_line_ptr); }

inline memory_range ramdisk_range(const boot_params& bp) {
  return {join64(bp.ext_ramdisk_image, bp.hdr.ramdisk_image),
          join64(bp.ext_ramdisk_size, bp.hdr.ramdisk_size)};
}

inline unsigned e820_count(const boot_params& bp) {
  return min<unsigned>(bp.e820_entries, E820_TABLE_ENTRIES);
}

// For `for (setup_data& node : setup_data_chain(bp))`.
class setup_data_chain {
 public:
  struct iterator {
    u64 address;

    setup_data& operator*() const { return *pointer_to<setup_data>(address); }
    void operator++() { address = (**this).next; }
    bool operator==(const iterator&) const = default;
  };

  explicit setup_data_chain(const boot_params& bp) : first_{bp.hdr.setup_data} {}
  [[nodiscard]] iterator begin() const { return first_; }
  [[nodiscard]] static iterator end() { return {0}; }

 private:
  iterator first_;
};

// A node with its data.
inline memory_range range_of(const setup_data& node) { return {address_of(&node), sizeof node + node.len}; }

template <typename T>
const T& data_of(const setup_data& node) {
  return *reinterpret_cast<const T*>(&node + 1);
}

// The first node of this type, or null.
const setup_data* find_setup_data(const boot_params& bp, setup_data_type type);

// Fills in the header of `node`, which `len` bytes of data follow, and makes it the last of the chain.
void append_setup_data(boot_params& bp, setup_data& node, setup_data_type type, u32 len);

}  // namespace boot
