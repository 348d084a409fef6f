// The fake machine as a confidential guest.
#include "tests/fakes/confidential_guest.h"

#include "coco/sev/boot_ghcb.h"
#include "coco/sev/setup.h"
#include "unpacker/identity_map.h"
#include "unpacker/idt.h"

namespace boot::fake {
namespace {

// Puts a fake confidential-computing platform behind the processor's special instructions. A guest
// registers its platform on the shared fake processor for as long as it lives, and the `arch`
// functions at the end pass instructions on to it. `enter` runs the early guest setup, then
// installs a hook that plays the page fault for memory not yet mapped, and last builds the
// identity map.
platform& current_platform() {
  if (cpu().platform == nullptr) throw refused("this is no confidential guest");
  return *cpu().platform;
}

}  // namespace

confidential_guest::confidential_guest(guest_kind kind, unsigned cbit_position)
    : platform(kind, *this, cbit_position) {
  cpu().platform = &platform;
  if (platform.is_snp()) platform.write_firmware_pages(blob_address());
}

confidential_guest::~confidential_guest() {
  // A guest created later may have registered its own platform, which must stay.
  if (cpu().platform == &platform) cpu().platform = nullptr;
}

void confidential_guest::run_under_firmware() const {
  if (!platform.hides_registers()) return;
  cpu().msrs[GHCB_MSR] = FIRMWARE_GHCB;
  // CPUID traps to the firmware's handler in such a guest, so code that changes the GHCB MSR must
  // restore it before the next CPUID.
  cpu().on_cpuid = [] {
    if (cpu().msrs[GHCB_MSR] != FIRMWARE_GHCB) throw refused("the firmware's #VC handler has lost its GHCB");
  };
}

void confidential_guest::move_cpuid_page(u64 address) {
  write(address, read(blob_address() + platform::CPUID_PAGE, PAGE_SIZE));
  // The field at 0x18 of the blob holds the CPUID page's address, so code that follows the blob
  // finds the copy.
  put(blob_address() + 0x18, address);
}

void confidential_guest::enter(loader& machine) {
  // The blob must be in the setup_data list before `sev_guest_setup` receives the boot parameters.
  if (platform.is_snp()) machine.add_setup_data(SETUP_DATA_CC_BLOB, host::record_bytes(blob_address()));
  cpu().random_numbers.push_back(0x0123456789abcdef);
  sev_guest_setup(&machine.bp);
  load_second_stage_idt();

  entered_ = true;
  image().memory = {address_of(&boot_ghcb_page), PAGE_SIZE};  // the one page that a fault would not map
  cpu().on_touch = [this](u64 address) {
    // Bit 0 marks an entry as present. An address without a leaf entry to show counts as present
    // through the default of 1, so it raises no fault.
    if ((platform.leaf_entry(address).value_or(1) & 1) != 0) return;
    pt_regs regs{};
    // The processor leaves the faulting address in CR2, so it is set before the handler runs.
    cpu().cr2 = address;
    handle_boot_page_fault(&regs, 0);
  };
  init_identity_maps(&machine.bp);
}

host::bytes confidential_guest::read(u64 address, u64 size) {
  return {pointer_to<u8>(address), pointer_to<u8>(address + size)};
}

void confidential_guest::write(u64 address, host::byte_span data) {
  std::copy(data.begin(), data.end(), pointer_to<u8>(address));
}

guest_memory::paging confidential_guest::page_tables() {
  // Bit 12 of CR4 is LA57, which selects five-level paging.
  return {entered_ ? cpu().cr3 : 0, (cpu().cr4 & bit(12)) != 0};
}

// The configuration tables' array follows the 0x78-byte header directly, and its address is stored
// in the header, so the result is right only when placed at `address`.
host::bytes system_table(u64 address, const configuration_tables& tables) {
  host::bytes all(0x78);
  store<u64>(&all[0x68], tables.size());
  store<u64>(&all[0x70], address + all.size());
  for (const auto& [guid, table] : tables) {
    host::append(all, guid);
    host::append(all, host::record_bytes(table));
  }
  return all;
}

host::bytes unaccepted_memory_table(u64 base, u32 unit, const host::bytes& bitmap, u32 version) {
  host::bytes all;
  // Version and unit size share the first eight bytes, then come the base and the bitmap's length
  // in bytes. The bitmap itself starts at offset 24.
  host::append(all, host::record_bytes(std::array<u64, 3>{join64(unit, version), base, bitmap.size()}));
  host::append(all, bitmap);
  return all;
}

}  // namespace boot::fake

namespace boot::arch {

using fake::cpu;
using fake::current_platform;

void vmgexit(svsm_registers& registers) {
  if ((cpu().flags & bit(9)) != 0) throw fake::refused("an interrupt could use the GHCB MSR in between");
  current_platform().vmgexit(registers);
}

pvalidate_result pvalidate(u64 address, rmp_page_size size, bool validate) {
  return current_platform().pvalidate(address, static_cast<u64>(size), validate);
}

u32 rmpadjust(u64 address, rmp_page_size size, u64 attributes) {
  return current_platform().rmpadjust(address, static_cast<u64>(size), attributes);
}

u64 tdcall(u64 leaf, tdx_module_args& args) { return current_platform().tdcall(leaf, args); }

u64 read_xcr0() {
  if ((cpu().cr4 & bit(18)) == 0) throw fake::refused("XGETBV without CR4.OSXSAVE");
  return cpu().xcr0;
}

// The image is encrypted, so it reads as noise through tables that lack the real encryption bit.
bool reads_back_through(u64 top_table, const u64& place, u64 value) {
  if ((cpu().cr4 & bit(7)) != 0) throw fake::refused("a global translation would hide the new tables");
  // Picks the top-level entry that covers `place`, by address bits 48 to 56 with five levels and
  // 39 to 47 with four.
  const u64 entry =
      pointer_to<u64>(top_table)[address_of(&place) >> ((cpu().cr4 & bit(12)) != 0 ? 48 : 39) & 511];
  // The host reads `place` directly, so the value alone would prove nothing about the tables; the
  // encryption bit in the entry decides. Without a platform no such bit is needed.
  return place == value && (cpu().platform == nullptr || (entry & cpu().platform->encryption_bit) != 0);
}

void halt_without_stack() { halt_forever(); }

}  // namespace boot::arch
