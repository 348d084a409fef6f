// The firmware's system table with its boot and runtime services, the same at both widths.
#pragma once

#include "efistub/firmware/status.h"
#include "stub_tables.h"

namespace boot {

using efi_handle = u64;
using efi_event = u64;

// Every call below starts here.
extern u64 firmware_system_table;

// The system table

constexpr u64 EFI_SYSTEM_TABLE_SIGNATURE = join64(fourcc("SYST"), fourcc("IBI "));

inline const efi_table_header& system_table_header() {
  return *pointer_to<efi_table_header>(firmware_system_table);
}

bool firmware_vendor_is(const char16_t* name);

// Whether the firmware is 32 bits wide, and what follows from its width.
bool in_mixed_mode();
u64 firmware_address_limit();
u32 firmware_loader_signature();

// The table of the first entry with this GUID, or null.
void* find_config_table(const efi_guid& guid);

// Null takes the table away.
efi_status install_config_table(const efi_guid& guid, const void* table);

// Memory

efi_status allocate_pool(efi_memory_type type, u64 size, u64& address);
void free_pool(const void* block);

// Pages of loader data whose last byte lies at or below `limit`. A failure leaves `address` as it is.
efi_status alloc_pages_below(u64 size, u64& address, u64 limit);
efi_status alloc_pages_at(u64 size, u64 address, efi_memory_type type);
void free_pages_range(u64 size, u64 address);

// Offers the `capacity` bytes behind `snapshot`. With none, it only asks for the sizes.
efi_status get_memory_map(memmap_snapshot& snapshot);

// Handles and protocols. An `interface` is 0 after a failure.

// The head of a node of a device path; its data follows.
struct [[gnu::packed]] efi_device_path {
  u8 type;
  u8 sub_type;
  u16 length;
};
static_assert(sizeof(efi_device_path) == 4);

constexpr u8 DEVICE_PATH_MEDIA = 4;
constexpr u8 DEVICE_PATH_MEDIA_VENDOR = 3;
constexpr u8 DEVICE_PATH_MEDIA_FILE = 4;
constexpr u8 DEVICE_PATH_END = 0x7f;
constexpr u8 DEVICE_PATH_END_ENTIRE = 0xff;

efi_status locate_protocol(const efi_guid& guid, u64& interface);
efi_status handle_protocol(efi_handle handle, const efi_guid& guid, u64& interface);

// Finds the protocol on the device that `path` leads through, and moves `path` past that device.
efi_status device_path_protocol(const efi_device_path*& path, const efi_guid& guid, u64& interface);

// `size` counts bytes. The handles in `buffer` are read with the two routines after it.
efi_status locate_handles(const efi_guid& guid, u64& size, void* buffer);
u64 handle_count(u64 size);
efi_handle handle_at(const void* buffer, u64 index);

void disconnect_controller(efi_handle controller);

// Time

efi_status create_timer(efi_event& timer);
efi_status start_timer(efi_event timer, u64 microseconds);
efi_status wait_for_either(efi_event first, efi_event second, u64& index);
void close_event(efi_event event);
void stall(u32 microseconds);

// Variables

constexpr u32 EFI_VARIABLE_NON_VOLATILE = bit(0);

// `attributes` may be null.
efi_status efi_read_variable(const char16_t* name, const efi_guid& vendor, u32* attributes, u64& size,
                             void* data);
efi_status efi_delete_variable(const char16_t* name, const efi_guid& vendor);

// Leaving

void exit_image(efi_handle image, efi_status status);
efi_status exit_boot_services(efi_handle image, u64 map_key);

}  // namespace boot
