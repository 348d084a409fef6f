// The firmware's protocols.
#include "efistub/firmware/protocols.h"

#include "efistub/firmware/call.h"
#include "efistub/firmware/records.h"

#define MEMBER(record, member) FIRMWARE_FIELD(record, self, member)
#define GRAPHICS_STATE(member) \
  FIRMWARE_FIELD(efi_graphics_output_mode, MEMBER(efi_graphics_output_protocol, mode), member)

namespace boot {
namespace {

constexpr efi_guid FILE_INFO_GUID = make_guid("09576e92-6d3f-11d2-8e39-00a0c969723b");
constexpr u64 FILE_MODE_READ = 1;
constexpr u32 PCI_WIDTH_16 = 1;
constexpr u64 ONE_WORD = 1;
constexpr u64 NO_BOOT_POLICY = 0;

}  // namespace

text_input text_input::console() {
  return {FIRMWARE_FIELD(efi_system_table, firmware_system_table, console_in)};
}

efi_event text_input::key_event() const { return MEMBER(efi_text_input_protocol, wait_for_key); }

efi_status text_input::read_key(efi_input_key& key) const {
  return call_firmware(MEMBER(efi_text_input_protocol, read_key_stroke), self, &key);
}

text_output text_output::console() {
  return {FIRMWARE_FIELD(efi_system_table, firmware_system_table, console_out)};
}

efi_status text_output::write(const char16_t* text) const {
  return call_firmware(MEMBER(efi_text_output_protocol, output_string), self, text);
}

efi_handle loaded_image::device() const { return MEMBER(efi_loaded_image_protocol, device_handle); }

const u8* loaded_image::load_options() const {
  return pointer_to<u8>(MEMBER(efi_loaded_image_protocol, load_options));
}

u32 loaded_image::load_options_size() const { return MEMBER(efi_loaded_image_protocol, load_options_size); }

efi_status memory_attributes::set(memory_range range, u64 attributes) const {
  return call_firmware(MEMBER(efi_memory_attribute_protocol, set_memory_attributes), self, wide{range.start},
                       wide{range.size}, wide{attributes});
}

efi_status memory_attributes::clear(memory_range range, u64 attributes) const {
  return call_firmware(MEMBER(efi_memory_attribute_protocol, clear_memory_attributes), self,
                       wide{range.start}, wide{range.size}, wide{attributes});
}

efi_status dxe_services::describe(u64 address, gcd_memory_space& space) const {
  return call_firmware(MEMBER(efi_dxe_services, get_memory_space_descriptor), wide{address}, &space);
}

efi_status dxe_services::set_attributes(memory_range range, u64 attributes) const {
  return call_firmware(MEMBER(efi_dxe_services, set_memory_space_attributes), wide{range.start},
                       wide{range.size}, wide{attributes});
}

efi_status memory_acceptance::allow_unaccepted_memory() const {
  return call_firmware(MEMBER(efi_memory_acceptance_protocol, allow_unaccepted_memory), self);
}

efi_status random_generator::read(const efi_guid* algorithm, u64 size, void* out) const {
  return call_firmware(MEMBER(efi_rng_protocol, get_rng), self, algorithm, size, out);
}

efi_status measurement::get_event_log(event_log_format format, event_log& log) const {
  u8 truncated;
  log = {};
  return call_firmware(MEMBER(efi_measurement_protocol, get_event_log), self, static_cast<u32>(format),
                       &log.first_entry, &log.last_entry, &truncated);
}

efi_status measurement::hash_log_extend(memory_range data, const void* event) const {
  constexpr wide NO_FLAGS{0};
  return call_firmware(MEMBER(efi_measurement_protocol, hash_log_extend_event), self, NO_FLAGS,
                       wide{data.start}, wide{data.size}, event);
}

efi_status cc_measurement::register_for_pcr(u32 pcr, u32& index) const {
  return call_firmware(MEMBER(efi_measurement_protocol, map_pcr_to_mr_index), self, pcr, &index);
}

efi_status load_file2::load(const efi_device_path* path, u64& size, void* buffer) const {
  return call_firmware(MEMBER(efi_load_file2_protocol, load_file), self, path, NO_BOOT_POLICY, &size, buffer);
}

// The result is an address, whose bit 31 must stay where it is.
efi_device_path* device_path_from_text::convert(const char16_t* text) const {
  return pointer_to<efi_device_path>(call_firmware_raw(
      MEMBER(efi_device_path_from_text_protocol, convert_text_to_device_path), 0, address_of(text)));
}

open_file::~open_file() {
  if (present()) call_firmware(MEMBER(efi_file_protocol, close), self);
}

efi_status open_file::keep_if_opened(efi_status status) {
  if (failed(status)) self = 0;
  return status;
}

efi_status open_file::open_for_reading(const char16_t* name, open_file& file) const {
  constexpr wide NO_ATTRIBUTES{0};
  return file.keep_if_opened(call_firmware(MEMBER(efi_file_protocol, open), self, &file.self, name,
                                           wide{FILE_MODE_READ}, NO_ATTRIBUTES));
}

efi_status open_file::get_info(efi_file_info& info) const {
  u64 size = sizeof info;
  return call_firmware(MEMBER(efi_file_protocol, get_info), self, &FILE_INFO_GUID, &size, &info);
}

efi_status open_file::read(u64& size, void* buffer) const {
  return call_firmware(MEMBER(efi_file_protocol, read), self, &size, buffer);
}

efi_status file_system::open_volume(open_file& root) const {
  return root.keep_if_opened(
      call_firmware(MEMBER(efi_simple_file_system_protocol, open_volume), self, &root.self));
}

u32 graphics_output::mode_count() const { return GRAPHICS_STATE(max_mode); }
u32 graphics_output::current_number() const { return GRAPHICS_STATE(mode); }
u64 graphics_output::framebuffer() const { return GRAPHICS_STATE(frame_buffer_base); }

const graphics_mode& graphics_output::current_mode() const {
  return *pointer_to<graphics_mode>(GRAPHICS_STATE(info));
}

efi_status graphics_output::query_mode(u32 number, graphics_mode& mode) const {
  u64 size = 0, info = 0;
  const efi_status status =
      call_firmware(MEMBER(efi_graphics_output_protocol, query_mode), self, number, &size, &info);
  if (failed(status)) return status;
  mode = *pointer_to<graphics_mode>(info);
  free_pool(pointer_to(info));
  return EFI_SUCCESS;
}

efi_status graphics_output::set_mode(u32 number) const {
  return call_firmware(MEMBER(efi_graphics_output_protocol, set_mode), self, number);
}

efi_status uga_draw::get_resolution(u32& width, u32& height) const {
  u32 depth, refresh_rate;
  return call_firmware(MEMBER(efi_uga_draw_protocol, get_mode), self, &width, &height, &depth, &refresh_rate);
}

efi_status pci_io::read(u32 offset, u16& value) const {
  return call_firmware(MEMBER(efi_pci_io_protocol, pci_read), self, PCI_WIDTH_16, offset, ONE_WORD, &value);
}

efi_status pci_io::write(u32 offset, u16 value) const {
  return call_firmware(MEMBER(efi_pci_io_protocol, pci_write), self, PCI_WIDTH_16, offset, ONE_WORD, &value);
}

efi_status pci_io::get_location(pci_location& location) const {
  location = {};
  return call_firmware(MEMBER(efi_pci_io_protocol, get_location), self, &location.segment, &location.bus,
                       &location.device, &location.function);
}

memory_range pci_io::rom() const {
  return {MEMBER(efi_pci_io_protocol, rom_image), MEMBER(efi_pci_io_protocol, rom_size)};
}

u64 device_properties::version() const { return MEMBER(efi_device_properties_protocol, version); }

efi_status device_properties::get_all(void* buffer, u32& size) const {
  return call_firmware(MEMBER(efi_device_properties_protocol, get_all), self, buffer, &size);
}

}  // namespace boot
