// Recording which memory a confidential guest has yet to accept.
#include "efistub/unaccepted.h"

#include "coco/accept.h"
#include "coco/bitmap.h"
#include "efistub/firmware/owned.h"
#include "efistub/print.h"
#include "unpacker/runtime/string.h"

namespace boot {
namespace {

constexpr u32 UNIT_SIZE = LARGE_PAGE_SIZE;
constexpr u64 BYTES_PER_BITMAP_BYTE = u64{8} * UNIT_SIZE;

efi_status install_new_table(u64 start, u64 end) {
  const u64 base = align_down(start, UNIT_SIZE);
  const u64 size = (end - 1 - base) / BYTES_PER_BITMAP_BYTE + 1;

  // The kernel reads and writes the bitmap in whole words.
  const u64 room = align_up(size, sizeof(u64));
  pool_block<efi_unaccepted_memory> table;
  if (const efi_status status = table.allocate(sizeof *table + room, efi_memory_type::acpi_reclaim)) {
    stub_error("Failed to allocate unaccepted memory config table");
    return status;
  }
  *table = {EFI_UNACCEPTED_MEMORY_VERSION, UNIT_SIZE, base, size};
  memset(table->bitmap(), 0, room);

  if (const efi_status status = install_config_table(EFI_UNACCEPTED_MEMORY_GUID, table.get())) {
    stub_error("Failed to install unaccepted memory config table!");
    return status;
  }
  unaccepted_table = table.release();
  return EFI_SUCCESS;
}

void accept_now(u64 start, u64 end) {
  if (start < end) platform_accept_range(start, end);
}

}  // namespace

efi_status efi_build_unaccepted_table(const efi_memory_map& map) {
  unaccepted_table = static_cast<efi_unaccepted_memory*>(find_config_table(EFI_UNACCEPTED_MEMORY_GUID));
  if (unaccepted_table != nullptr) {
    if (unaccepted_table->version == EFI_UNACCEPTED_MEMORY_VERSION) return EFI_SUCCESS;
    stub_error("Unknown version of unaccepted memory table");
    return EFI_UNSUPPORTED;
  }

  u64 start = U64_MAX, end = 0;
  for (const efi_memory_descriptor& memory : map) {
    if (memory.type != efi_memory_type::unaccepted) continue;
    start = min(start, range_of(memory).start);
    end = max(end, range_of(memory).end());
  }
  return start < end ? install_new_table(start, end) : EFI_SUCCESS;
}

void efi_note_unaccepted_range(u64 start, u64 end) {
  // A range of two units holds at least one whole unit, wherever it starts.
  if (unaccepted_table == nullptr || end - start < u64{2} * unaccepted_table->unit_size)
    return accept_now(start, end);

  const u64 unit = unaccepted_table->unit_size;
  const u64 base = unaccepted_table->phys_base;
  const u64 first = align_up(start, unit), past = align_down(end, unit);
  accept_now(start, first);
  accept_now(past, end);

  const u64 first_covered = min(max(first, base), past);
  const u64 past_covered = max(min(past, base + unaccepted_table->coverage()), first_covered);
  accept_now(first, first_covered);
  accept_now(past_covered, past);
  if (first_covered < past_covered)
    __bitmap_set(unaccepted_table->bitmap(), (first_covered - base) / unit,
                 (past_covered - first_covered) / unit);
}

}  // namespace boot
