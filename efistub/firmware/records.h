// The service tables and protocol interfaces of UEFI, up to the last member that we use. `Word` is the
// firmware's pointer and UINTN: u32 or u64.
#pragma once

#include "efi_tables.h"

namespace boot {

template <typename Word>
struct efi_boot_services {
  efi_table_header header;
  Word raise_tpl, restore_tpl;
  Word allocate_pages, free_pages, get_memory_map, allocate_pool, free_pool;
  Word create_event, set_timer, wait_for_event, signal_event, close_event, check_event;
  Word install_protocol_interface, reinstall_protocol_interface, uninstall_protocol_interface;
  Word handle_protocol, reserved, register_protocol_notify, locate_handle, locate_device_path;
  Word install_configuration_table;
  Word load_image, start_image, exit, unload_image, exit_boot_services;
  Word get_next_monotonic_count, stall, set_watchdog_timer;
  Word connect_controller, disconnect_controller;
  Word open_protocol, close_protocol, open_protocol_information;
  Word protocols_per_handle, locate_handle_buffer, locate_protocol;
};
static_assert(offsetof(efi_boot_services<u32>, locate_protocol) == 0xac);
static_assert(offsetof(efi_boot_services<u64>, locate_protocol) == 0x140);

template <typename Word>
struct efi_runtime_services {
  efi_table_header header;
  Word get_time, set_time, get_wakeup_time, set_wakeup_time;
  Word set_virtual_address_map, convert_pointer;
  Word get_variable, get_next_variable_name, set_variable;
};
static_assert(offsetof(efi_runtime_services<u64>, set_variable) == 0x58);

template <typename Word>
struct efi_dxe_services {
  efi_table_header header;
  Word add_memory_space, allocate_memory_space, free_memory_space, remove_memory_space;
  Word get_memory_space_descriptor, set_memory_space_attributes;
};
static_assert(offsetof(efi_dxe_services<u32>, set_memory_space_attributes) == 0x2c);

template <typename Word>
struct efi_text_input_protocol {
  Word reset, read_key_stroke, wait_for_key;
};

template <typename Word>
struct efi_text_output_protocol {
  Word reset, output_string;
};

template <typename Word>
struct efi_loaded_image_protocol {
  u32 revision;
  Word parent_handle, system_table, device_handle, file_path, reserved;
  u32 load_options_size;
  Word load_options;
};
static_assert(offsetof(efi_loaded_image_protocol<u32>, load_options) == 0x1c);
static_assert(offsetof(efi_loaded_image_protocol<u64>, load_options) == 0x38);

template <typename Word>
struct efi_memory_attribute_protocol {
  Word get_memory_attributes, set_memory_attributes, clear_memory_attributes;
};

template <typename Word>
struct efi_memory_acceptance_protocol {
  Word allow_unaccepted_memory;
};

template <typename Word>
struct efi_rng_protocol {
  Word get_info, get_rng;
};

// The TCG2 protocol and the confidential-computing measurement protocol. Only the latter has the last member.
template <typename Word>
struct efi_measurement_protocol {
  Word get_capability, get_event_log, hash_log_extend_event, map_pcr_to_mr_index;
};

template <typename Word>
struct efi_load_file2_protocol {
  Word load_file;
};

template <typename Word>
struct efi_device_path_from_text_protocol {
  Word convert_text_to_device_node, convert_text_to_device_path;
};

template <typename Word>
struct efi_simple_file_system_protocol {
  u64 revision;
  Word open_volume;
};

template <typename Word>
struct efi_file_protocol {
  u64 revision;
  Word open, close, remove, read, write, get_position, set_position, get_info;
};

template <typename Word>
struct efi_graphics_output_protocol {
  Word query_mode, set_mode, blt, mode;
};

template <typename Word>
struct efi_graphics_output_mode {
  u32 max_mode, mode;
  Word info, size_of_info;
  u64 frame_buffer_base;
};
static_assert(offsetof(efi_graphics_output_mode<u32>, frame_buffer_base) == 0x10);

template <typename Word>
struct efi_uga_draw_protocol {
  Word get_mode;
};

template <typename Word>
struct efi_pci_io_protocol {
  Word poll_mem, poll_io, mem_read, mem_write, io_read, io_write, pci_read, pci_write;
  Word copy_mem, map, unmap, allocate_buffer, free_buffer, flush;
  Word get_location, attributes, get_bar_attributes, set_bar_attributes;
  u64 rom_size;
  Word rom_image;
};
static_assert(offsetof(efi_pci_io_protocol<u32>, rom_image) == 0x50);
static_assert(offsetof(efi_pci_io_protocol<u64>, rom_image) == 0x98);

template <typename Word>
struct efi_device_properties_protocol {
  Word version, get, set, remove, get_all;
};

}  // namespace boot
