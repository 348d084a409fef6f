// Copying the firmware's event log, in either format of the TCG's PC Client specifications.
#include "efistub/tpm_log.h"

#include "efistub/firmware/owned.h"
#include "efistub/print.h"
#include "unpacker/memcpy.h"

namespace boot {
namespace {

constexpr u32 EV_NO_ACTION = 3;
constexpr char SPEC_ID_SIGNATURE[16] = "Spec ID Event03";

// An entry of a TCG 1.2 log; `event_size` bytes follow. The first entry of a crypto-agile log is one too.
struct [[gnu::packed]] tcpa_event {
  u32 pcr_index;
  u32 event_type;
  u8 pcr_value[20];
  u32 event_size;
};
static_assert(sizeof(tcpa_event) == 32);

struct [[gnu::packed]] tcg_efi_specid_event_algs {
  u16 alg_id;
  u16 digest_size;
};

struct [[gnu::packed]] tcg_efi_specid_event_head {
  char signature[16];
  u32 platform_class;
  u8 spec_version_minor, spec_version_major, spec_errata, uintnsize;
  u32 num_algs;
};

// The first entry of a crypto-agile log. The list of the log's algorithms follows.
struct [[gnu::packed]] tcg_pcr_event {
  tcpa_event head;
  tcg_efi_specid_event_head event;
};
static_assert(sizeof(tcg_pcr_event) == 0x3c);

// Every later entry: `count` digests follow, each behind its algorithm's number, and then the event.
struct [[gnu::packed]] tcg_pcr_event2_head {
  u32 pcr_idx;
  u32 event_type;
  u32 count;
};

struct [[gnu::packed]] tcg_event_field {
  u32 event_size;
};

// The firmware adds entries behind this for all that it measures once the log has been asked for.
struct [[gnu::packed]] efi_tcg2_final_events_table {
  u64 version;
  u64 nr_events;
};

struct firmware_log : event_log {
  event_log_format format;
  const void* final_events;
};

bool is_spec_id_event(const tcg_pcr_event& header) {
  constexpr u8 NO_DIGEST[sizeof header.head.pcr_value] = {};
  return header.head.pcr_index == 0 && header.head.event_type == EV_NO_ACTION &&
         memcmp(header.head.pcr_value, NO_DIGEST, sizeof NO_DIGEST) == 0 &&
         memcmp(header.event.signature, SPEC_ID_SIGNATURE, sizeof SPEC_ID_SIGNATURE) == 0;
}

const tcg_efi_specid_event_algs* find_algorithm(const tcg_pcr_event& header, u16 id) {
  const auto* algorithms = reinterpret_cast<const tcg_efi_specid_event_algs*>(&header + 1);
  for (u32 i = 0; i < header.event.num_algs; i++)
    if (algorithms[i].alg_id == id) return &algorithms[i];
  return nullptr;
}

// 0 when the entry cannot be sized.
u64 calc_tpm2_event_size(u64 entry, u64 header_entry) {
  const auto& header = *pointer_to<const tcg_pcr_event>(header_entry);
  const auto& event = *pointer_to<const tcg_pcr_event2_head>(entry);
  if (!is_spec_id_event(header) || event.count == 0 || event.count != header.event.num_algs) return 0;

  u64 size = sizeof event;
  for (u32 i = 0; i < event.count; i++) {
    const auto* algorithm = find_algorithm(header, load<u16>(pointer_to(entry + size)));
    if (algorithm == nullptr) return 0;
    size += sizeof algorithm->alg_id + algorithm->digest_size;
  }
  const auto& field = *pointer_to<const tcg_event_field>(entry + size);
  if (field.event_size == 0 && event.event_type == 0) return 0;
  return size + sizeof field + field.event_size;
}

bool ask_for_log(measurement protocol, event_log_format format, firmware_log& log) {
  log.format = format;
  return !failed(protocol.get_event_log(format, log)) && log.first_entry != 0;
}

bool find_log(firmware_log& log) {
  if (const auto tpm = find_protocol<tcg2_measurement>(); tpm.present()) {
    if (!ask_for_log(tpm, event_log_format::crypto_agile, log))
      return ask_for_log(tpm, event_log_format::tcg_1_2, log);
    log.final_events = find_config_table(tcg2_measurement::FINAL_EVENTS_GUID);
    return true;
  }
  const auto guest = find_protocol<cc_measurement>();
  if (!guest.present() || !ask_for_log(guest, event_log_format::crypto_agile, log)) return false;
  log.final_events = find_config_table(cc_measurement::FINAL_EVENTS_GUID);
  return true;
}

u64 log_size(const firmware_log& log) {
  if (log.last_entry < log.first_entry) return 0;
  const u64 last_size = log.format == event_log_format::tcg_1_2
                            ? sizeof(tcpa_event) + pointer_to<const tcpa_event>(log.last_entry)->event_size
                            : calc_tpm2_event_size(log.last_entry, log.first_entry);
  return saturating_add(log.last_entry - log.first_entry, last_size);
}

// These entries are in the copied log as well, and the kernel must not count them twice.
u32 final_events_size(const firmware_log& log) {
  const auto* table = static_cast<const efi_tcg2_final_events_table*>(log.final_events);
  if (table == nullptr) return 0;
  u64 sum = 0;
  for (auto left = static_cast<i32>(table->nr_events); left > 0; left--) {
    const u64 size = calc_tpm2_event_size(address_of(table + 1) + sum, log.first_entry);
    if (size == 0) break;
    sum += size;
  }
  return low32(sum);
}

}  // namespace

void efi_copy_tpm_event_log() {
  firmware_log log{};
  if (!find_log(log)) return;

  const u64 size = log_size(log);
  pool_block<quelt_efi_tpm_eventlog> table;
  if (size > U32_MAX || failed(table.allocate(sizeof *table + size, efi_memory_type::acpi_reclaim))) {
    stub_error("Unable to allocate memory for event log");
    return;
  }
  memset(table.get(), 0, sizeof *table + size);
  table->size = size;
  table->final_events_preboot_size = final_events_size(log);
  table->version = static_cast<u8>(log.format);
  memcpy(table->log(), pointer_to(log.first_entry), size);
  if (!failed(install_config_table(QUELT_EFI_TPM_LOG_TABLE_GUID, table.get()))) table.release();
}

}  // namespace boot
