// The firmware's system table with its boot and runtime services.
#include "efistub/firmware/services.h"

#include "efistub/firmware/call.h"
#include "efistub/firmware/records.h"
#include "unpacker/efi_lookup.h"

#define SYSTEM_TABLE(member) FIRMWARE_FIELD(efi_system_table, firmware_system_table, member)
#define BOOT_SERVICE(name) FIRMWARE_FIELD(efi_boot_services, SYSTEM_TABLE(boot_services), name)
#define RUNTIME_SERVICE(name) FIRMWARE_FIELD(efi_runtime_services, SYSTEM_TABLE(runtime_services), name)

namespace boot {
namespace {

constexpr u32 ALLOCATE_MAX_ADDRESS = 1;
constexpr u32 ALLOCATE_ADDRESS = 2;
constexpr u32 SEARCH_BY_PROTOCOL = 2;
constexpr u32 EVENT_TIMER = 0x80000000;
constexpr u32 TIMER_RELATIVE = 2;
constexpr u64 TIMER_TICKS_PER_MICROSECOND = 10;
constexpr u64 NONE = 0;

u64 pages_for(u64 size) { return size / PAGE_SIZE + (is_aligned(size, PAGE_SIZE) ? 0 : 1); }

// A size that the firmware's word cannot hold would otherwise be granted in part.
efi_status allocate_pages(u32 how, efi_memory_type type, u64 size, u64& address) {
  if (size > firmware_address_limit()) return EFI_OUT_OF_RESOURCES;
  return call_firmware(BOOT_SERVICE(allocate_pages), how, static_cast<u32>(type), pages_for(size), &address);
}

efi_status clear_on_failure(efi_status status, u64& interface) {
  if (failed(status)) interface = 0;
  return status;
}

}  // namespace

u64 firmware_system_table;

bool firmware_vendor_is(const char16_t* name) {
  const auto* vendor = pointer_to<const char16_t>(SYSTEM_TABLE(firmware_vendor));
  if (vendor == nullptr) return false;
  for (; *vendor == *name; vendor++, name++)
    if (*name == 0) return true;
  return false;
}

bool in_mixed_mode() { return !firmware_is_64bit; }
u64 firmware_address_limit() { return firmware_is_64bit ? U64_MAX : U32_MAX; }
u32 firmware_loader_signature() {
  return firmware_is_64bit ? EFI64_LOADER_SIGNATURE : EFI32_LOADER_SIGNATURE;
}

void* find_config_table(const efi_guid& guid) {
  return pointer_to(efi_config_table_find(firmware_is_64bit ? efi_kind::efi64 : efi_kind::efi32,
                                          SYSTEM_TABLE(configuration_table),
                                          low32(SYSTEM_TABLE(number_of_table_entries)), guid));
}

efi_status install_config_table(const efi_guid& guid, const void* table) {
  return call_firmware(BOOT_SERVICE(install_configuration_table), &guid, table);
}

efi_status allocate_pool(efi_memory_type type, u64 size, u64& address) {
  address = 0;
  if (size > firmware_address_limit()) return EFI_OUT_OF_RESOURCES;
  return clear_on_failure(call_firmware(BOOT_SERVICE(allocate_pool), static_cast<u32>(type), size, &address),
                          address);
}

void free_pool(const void* block) { call_firmware(BOOT_SERVICE(free_pool), block); }

efi_status alloc_pages_below(u64 size, u64& address, u64 limit) {
  u64 place = align_down(min(limit, firmware_address_limit()) + 1, PAGE_SIZE) - 1;
  const efi_status status = allocate_pages(ALLOCATE_MAX_ADDRESS, efi_memory_type::loader_data, size, place);
  if (!failed(status)) address = place;
  return status;
}

efi_status alloc_pages_at(u64 size, u64 address, efi_memory_type type) {
  return allocate_pages(ALLOCATE_ADDRESS, type, size, address);
}

void free_pages_range(u64 size, u64 address) {
  if (size != 0) call_firmware(BOOT_SERVICE(free_pages), wide{address}, pages_for(size));
}

efi_status get_memory_map(memmap_snapshot& snapshot) {
  snapshot = {.map_size = snapshot.capacity, .capacity = snapshot.capacity};
  return call_firmware(BOOT_SERVICE(get_memory_map), &snapshot.map_size,
                       snapshot.capacity != 0 ? snapshot.descriptors() : NONE, &snapshot.map_key,
                       &snapshot.descriptor_size, &snapshot.descriptor_version);
}

efi_status locate_protocol(const efi_guid& guid, u64& interface) {
  interface = 0;
  return clear_on_failure(call_firmware(BOOT_SERVICE(locate_protocol), &guid, NONE, &interface), interface);
}

efi_status handle_protocol(efi_handle handle, const efi_guid& guid, u64& interface) {
  interface = 0;
  return clear_on_failure(call_firmware(BOOT_SERVICE(handle_protocol), handle, &guid, &interface), interface);
}

efi_status device_path_protocol(const efi_device_path*& path, const efi_guid& guid, u64& interface) {
  u64 rest = address_of(path);
  efi_handle device = 0;
  const efi_status status = call_firmware(BOOT_SERVICE(locate_device_path), &guid, &rest, &device);
  if (failed(status)) return clear_on_failure(status, interface);
  path = pointer_to<const efi_device_path>(rest);
  return handle_protocol(device, guid, interface);
}

efi_status locate_handles(const efi_guid& guid, u64& size, void* buffer) {
  return call_firmware(BOOT_SERVICE(locate_handle), SEARCH_BY_PROTOCOL, &guid, NONE, &size, buffer);
}

u64 handle_count(u64 size) { return firmware_is_64bit ? size / sizeof(u64) : size / sizeof(u32); }

efi_handle handle_at(const void* buffer, u64 index) {
  return firmware_is_64bit ? static_cast<const u64*>(buffer)[index] : static_cast<const u32*>(buffer)[index];
}

void disconnect_controller(efi_handle controller) {
  call_firmware(BOOT_SERVICE(disconnect_controller), controller, NONE, NONE);
}

efi_status create_timer(efi_event& timer) {
  timer = 0;
  return call_firmware(BOOT_SERVICE(create_event), EVENT_TIMER, NONE, NONE, NONE, &timer);
}

efi_status start_timer(efi_event timer, u64 microseconds) {
  return call_firmware(BOOT_SERVICE(set_timer), timer, TIMER_RELATIVE,
                       wide{microseconds * TIMER_TICKS_PER_MICROSECOND});
}

efi_status wait_for_either(efi_event first, efi_event second, u64& index) {
  const u64 events[] = {firmware_is_64bit ? first : join64(low32(second), low32(first)), second};
  index = 0;
  return call_firmware(BOOT_SERVICE(wait_for_event), count_of(events), events, &index);
}

void close_event(efi_event event) { call_firmware(BOOT_SERVICE(close_event), event); }

void stall(u32 microseconds) { call_firmware(BOOT_SERVICE(stall), microseconds); }

efi_status efi_read_variable(const char16_t* name, const efi_guid& vendor, u32* attributes, u64& size,
                             void* data) {
  return call_firmware(RUNTIME_SERVICE(get_variable), name, &vendor, attributes, &size, data);
}

efi_status efi_delete_variable(const char16_t* name, const efi_guid& vendor) {
  return call_firmware(RUNTIME_SERVICE(set_variable), name, &vendor, NONE, NONE, NONE);
}

void exit_image(efi_handle image, efi_status status) {
  call_firmware(BOOT_SERVICE(exit), image, narrow_status(status), NONE, NONE);
}

efi_status exit_boot_services(efi_handle image, u64 map_key) {
  return call_firmware(BOOT_SERVICE(exit_boot_services), image, map_key);
}

}  // namespace boot
