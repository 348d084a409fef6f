// Making memory executable under firmware that maps it as data.
#include "efistub/executable.h"

#include "efistub/print.h"
#include "x86.h"

namespace boot {
namespace {

dxe_services dxe_services_table;
memory_attributes memory_attribute_protocol;

// Read-only first, so that the pages are never writable and executable at once.
efi_status change_attributes(memory_range pages) {
  if (const efi_status status = memory_attribute_protocol.set(pages, EFI_MEMORY_RO)) {
    stub_warning("Failed to set EFI_MEMORY_RO attribute");
    return status;
  }
  const efi_status status = memory_attribute_protocol.clear(pages, EFI_MEMORY_XP);
  if (failed(status)) stub_warning("Failed to clear EFI_MEMORY_XP attribute");
  return status;
}

bool is_protected_memory(const gcd_memory_space& space) {
  return (space.type == gcd_memory_type::system_memory || space.type == gcd_memory_type::more_reliable) &&
         (space.attributes & (EFI_MEMORY_RO | EFI_MEMORY_XP)) != 0;
}

void unprotect_memory_spaces(memory_range range, memory_range pages) {
  gcd_memory_space space;
  for (u64 cursor = range.start; cursor < range.end(); cursor = space.range.end()) {
    if (failed(dxe_services_table.describe(cursor, space)) || space.range.end() <= cursor) return;
    if (!is_protected_memory(space)) continue;
    const u64 start = max(space.range.start, pages.start);
    const u64 end = min(space.range.end(), pages.end());
    if (const efi_status status = dxe_services_table.set_attributes({start, end - start}, EFI_MEMORY_WB)) {
      stub_warning("Unable to unprotect memory range [%08lx,%08lx]: %lx", start, end, status);
      return;
    }
  }
}

}  // namespace

void find_memory_protection_services() {
  dxe_services_table = {address_of(find_config_table(dxe_services::GUID))};
  if (dxe_services_table.present() && dxe_services_table.signature() != dxe_services::SIGNATURE) {
    stub_warning("Ignoring DXE services table: invalid signature");
    dxe_services_table = {};
  }
  memory_attribute_protocol = find_protocol<memory_attributes>();
}

efi_status efi_make_range_executable(u64 start, u64 size) {
  const u64 first_page = align_down(start, PAGE_SIZE);
  const memory_range pages{first_page, align_up(start + size, PAGE_SIZE) - first_page};
  if (memory_attribute_protocol.present()) return change_attributes(pages);
  if (dxe_services_table.present()) unprotect_memory_spaces({start, size}, pages);
  return EFI_SUCCESS;
}

}  // namespace boot
