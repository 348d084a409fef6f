// The firmware's protocols, the same at both widths. Each is a small value that holds its interface's
// address.
#pragma once

#include "efistub/firmware/services.h"

namespace boot {

struct firmware_interface {
  u64 self;

  [[nodiscard]] bool present() const { return self != 0; }
};

// Not `present` if the firmware has none.
template <typename Protocol>
Protocol find_protocol() {
  Protocol protocol{};
  locate_protocol(Protocol::GUID, protocol.self);
  return protocol;
}

template <typename Protocol>
Protocol protocol_on(efi_handle handle) {
  Protocol protocol{};
  handle_protocol(handle, Protocol::GUID, protocol.self);
  return protocol;
}

// The console

struct efi_input_key {
  u16 scan_code;
  char16_t unicode_char;
};

struct text_input : firmware_interface {
  static text_input console();
  [[nodiscard]] efi_event key_event() const;
  efi_status read_key(efi_input_key& key) const;
};

struct text_output : firmware_interface {
  static text_output console();
  efi_status write(const char16_t* text) const;
};

// The image and its memory

struct loaded_image : firmware_interface {
  static constexpr efi_guid GUID = make_guid("5b1b31a1-9562-11d2-8e3f-00a0c969723b");
  [[nodiscard]] efi_handle device() const;
  [[nodiscard]] const u8* load_options() const;
  [[nodiscard]] u32 load_options_size() const;
};

struct memory_attributes : firmware_interface {
  static constexpr efi_guid GUID = make_guid("f4560cf6-40ec-4b4a-a192-bf1d57d0b189");
  [[nodiscard]] efi_status set(memory_range range, u64 attributes) const;
  [[nodiscard]] efi_status clear(memory_range range, u64 attributes) const;
};

enum class gcd_memory_type : u32 { system_memory = 2, more_reliable = 5 };

struct gcd_memory_space {
  memory_range range;
  u64 capabilities;
  u64 attributes;
  gcd_memory_type type;
  u64 room_for_handles[2];
};
static_assert(offsetof(gcd_memory_space, type) == 32);

// A configuration table, not a protocol.
struct dxe_services : firmware_interface {
  static constexpr efi_guid GUID = make_guid("05ad34ba-6f02-4214-952e-4da0398e2bb9");
  static constexpr u64 SIGNATURE = join64(fourcc("SERV"), fourcc("DXE_"));
  [[nodiscard]] u64 signature() const { return pointer_to<efi_table_header>(self)->signature; }
  efi_status describe(u64 address, gcd_memory_space& space) const;
  [[nodiscard]] efi_status set_attributes(memory_range range, u64 attributes) const;
};

struct memory_acceptance : firmware_interface {
  static constexpr efi_guid GUID = make_guid("c5a010fe-38a7-4531-8a4a-0500d2fd1649");
  [[nodiscard]] efi_status allow_unaccepted_memory() const;
};

// Randomness and measurement

struct random_generator : firmware_interface {
  static constexpr efi_guid GUID = make_guid("3152bca5-eade-433d-862e-c01cdc291f44");
  static constexpr efi_guid ALGORITHM_RAW = make_guid("e43176d7-b6e8-4827-b784-7ffdc4b68561");

  // A null `algorithm` is the default one.
  efi_status read(const efi_guid* algorithm, u64 size, void* out) const;
};

enum class event_log_format : u8 { tcg_1_2 = 1, crypto_agile = 2 };

struct event_log {
  u64 first_entry;
  u64 last_entry;
};

struct measurement : firmware_interface {
  efi_status get_event_log(event_log_format format, event_log& log) const;
  efi_status hash_log_extend(memory_range data, const void* event) const;
};

struct tcg2_measurement : measurement {
  static constexpr efi_guid GUID = make_guid("607f766c-7455-42be-930b-e4d76db2720f");
  static constexpr efi_guid FINAL_EVENTS_GUID = make_guid("1e2ed096-30e2-4254-bd89-863bbef82325");
};

struct cc_measurement : measurement {
  static constexpr efi_guid GUID = make_guid("96751a3d-72f4-41a6-a794-ed5d0e67ae6b");
  static constexpr efi_guid FINAL_EVENTS_GUID = make_guid("dd4a4648-2de7-4665-964d-21d9ef5fb446");
  efi_status register_for_pcr(u32 pcr, u32& index) const;
};

// Files

struct load_file2 : firmware_interface {
  static constexpr efi_guid GUID = make_guid("4006c0c1-fcb3-403e-996d-4a6c8724e06d");
  efi_status load(const efi_device_path* path, u64& size, void* buffer) const;
};

struct device_path_from_text : firmware_interface {
  static constexpr efi_guid GUID = make_guid("05c99a21-c70f-4ad2-8a5f-35df3343f51e");

  // A pool block, or null.
  efi_device_path* convert(const char16_t* text) const;
};

constexpr unsigned FILE_NAME_UNITS = 256;  // with the terminator

struct efi_file_info {
  u64 size;
  u64 file_size;
  u64 physical_size;
  u8 times[3][16];
  u64 attribute;
  char16_t name[FILE_NAME_UNITS];
};
static_assert(sizeof(efi_file_info) == 592);

// A file or a directory. It is closed at the end of its scope.
class open_file : firmware_interface {
 public:
  open_file() : firmware_interface{} {}
  ~open_file();
  open_file(const open_file&) = delete;
  open_file& operator=(const open_file&) = delete;

  efi_status open_for_reading(const char16_t* name, open_file& file) const;
  efi_status get_info(efi_file_info& info) const;
  efi_status read(u64& size, void* buffer) const;

 private:
  friend struct file_system;
  efi_status keep_if_opened(efi_status status);
};

struct file_system : firmware_interface {
  static constexpr efi_guid GUID = make_guid("964e5b22-6459-11d2-8e39-00a0c969723b");
  efi_status open_volume(open_file& root) const;
};

// Displays

enum class pixel_format : u32 { rgb, bgr, bit_mask, blt_only };

struct pixel_masks {
  u32 red, green, blue, reserved;
};

struct graphics_mode {
  u32 version;
  u32 width;
  u32 height;
  pixel_format format;
  pixel_masks masks;
  u32 pixels_per_line;

  [[nodiscard]] bool has_framebuffer() const { return format < pixel_format::blt_only; }
};
static_assert(sizeof(graphics_mode) == 36);

struct graphics_output : firmware_interface {
  static constexpr efi_guid GUID = make_guid("9042a9de-23dc-4a38-96fb-7aded080516a");
  [[nodiscard]] u32 mode_count() const;
  [[nodiscard]] u32 current_number() const;
  [[nodiscard]] const graphics_mode& current_mode() const;
  [[nodiscard]] u64 framebuffer() const;
  efi_status query_mode(u32 number, graphics_mode& mode) const;
  [[nodiscard]] efi_status set_mode(u32 number) const;
};

// Marks a handle as one of the console's devices. It has no interface.
constexpr efi_guid CONSOLE_OUT_DEVICE_GUID = make_guid("d3b36f2c-d551-11d4-9a46-0090273fc14d");

struct uga_draw : firmware_interface {
  static constexpr efi_guid GUID = make_guid("982c298b-f4fa-41cb-b838-77aa688fb839");
  efi_status get_resolution(u32& width, u32& height) const;
};

// Devices

struct pci_location {
  u64 segment, bus, device, function;
};

struct pci_io : firmware_interface {
  static constexpr efi_guid GUID = make_guid("4cf5b200-68b8-4ca5-9eec-b23e3f50029a");

  // A word of the configuration space.
  efi_status read(u32 offset, u16& value) const;
  [[nodiscard]] efi_status write(u32 offset, u16 value) const;

  efi_status get_location(pci_location& location) const;
  [[nodiscard]] memory_range rom() const;
};

struct device_properties : firmware_interface {
  static constexpr efi_guid GUID = make_guid("91bd12fe-f6c3-44fb-a5b7-5122ab303ae0");
  [[nodiscard]] u64 version() const;
  efi_status get_all(void* buffer, u32& size) const;
};

}  // namespace boot
