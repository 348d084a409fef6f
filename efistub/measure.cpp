// Measuring what the kernel will be given.
#include "efistub/measure.h"

#include "efistub/firmware/owned.h"
#include "efistub/print.h"
#include "unpacker/memcpy.h"

namespace boot {
namespace {

constexpr u16 EVENT_HEADER_VERSION = 1;
constexpr u32 EV_EVENT_TAG = 6;

struct tagged_event_desc {
  u32 pcr;
  u32 event_id;
  u32 description_size;  // with the terminator
  char description[52];
};
static_assert(sizeof(tagged_event_desc) == 64);

constexpr tagged_event_desc tagged_events[] = {
    {9, 0x8f3b22ec, 13, "Quelt initrd"},
    {9, 0x8f3b22ed, 26, "LOADED_IMAGE::LoadOptions"},
};

struct [[gnu::packed]] event_header {
  u32 header_size;
  u16 header_version;
  u32 register_index;
  u32 event_type;
};

// What both protocols take; the description follows it.
struct [[gnu::packed]] measured_event {
  u32 size;
  event_header header;
  u32 tagged_event_id;
  u32 tagged_data_size;
};
static_assert(sizeof(measured_event) == 26);

efi_status extend(measurement protocol, u32 register_index, memory_range data,
                  const tagged_event_desc& event) {
  const u32 size = sizeof(measured_event) + event.description_size;
  pool_block<measured_event> record;
  if (const efi_status status = record.allocate(size)) return status;
  *record = {.size = size,
             .header = {sizeof(event_header), EVENT_HEADER_VERSION, register_index, EV_EVENT_TAG},
             .tagged_event_id = event.event_id,
             .tagged_data_size = event.description_size};
  memcpy(record.get() + 1, event.description, event.description_size);
  return protocol.hash_log_extend(data, record.get());
}

efi_status extend_guest_register(cc_measurement protocol, memory_range data, const tagged_event_desc& event) {
  u32 index;
  if (const efi_status status = protocol.register_for_pcr(event.pcr, index)) return status;
  return extend(protocol, index, data, event);
}

}  // namespace

efi_status measure_tagged_data(u64 address, u64 size, tagged_event event) {
  const tagged_event_desc& description = tagged_events[event];
  efi_status status;
  if (const auto tpm = find_protocol<tcg2_measurement>(); tpm.present())
    status = extend(tpm, description.pcr, {address, size}, description);
  else if (const auto guest = find_protocol<cc_measurement>(); guest.present())
    status = extend_guest_register(guest, {address, size}, description);
  else
    return EFI_UNSUPPORTED;

  if (failed(status)) stub_warning("Failed to measure data for event %d: 0x%lx", event, status);
  return status;
}

}  // namespace boot
