// The stand-in kernel: it reports what it was handed, and checks what a real kernel would rely on.
#include "arch/cpu.h"
#include "image_format.h"
#include "standin/console.h"
#include "standin/module_run.h"
#include "unpacker/params.h"

namespace standin {

using namespace boot;

// Built by entry.S.
struct entry_state {
  const boot_params* params;
  u64 physical_address;
  u64 time_stamp;
  u64 flags;
  desc_ptr idt;
};

extern "C" {
extern const u8 _text[], _end[];
bool absolute64_is_right();
bool absolute32_is_right();
bool inverse32_is_right();
}

namespace {

template <typename Visit>
void for_each_e820_entry(const boot_params& bp, Visit visit) {
  for (unsigned i = 0; i < e820_count(bp); i++) visit(bp.e820_table[i]);
  for (const setup_data& node : setup_data_chain(bp))
    for (u32 i = 0; node.type == SETUP_DATA_E820_EXTENSION && i < node.len / sizeof(boot_e820_entry); i++)
      visit((&data_of<boot_e820_entry>(node))[i]);
}

void report_placement(const entry_state& entry) {
  const bool randomised = (entry.params->hdr.loadflags & LOADFLAGS_RANDOMIZED) != 0;
  report("physical address", "%#lx", entry.physical_address);
  report("virtual address", "%#lx", address_of(_text));
  report("randomised", randomised ? "yes" : "no");
  report("paging levels", (arch::read_cr4() & CR4_LA57) != 0 ? "5" : "4");
  report("interrupts", (entry.flags & EFLAGS_INTERRUPTS) != 0 ? "on" : "off");
  report("IDT limit", "%#x", entry.idt.size);
  report("time stamp", "%lu", entry.time_stamp);

  expect(is_aligned(entry.physical_address, KERNEL_ALIGNMENT), "the physical address is not aligned");
  expect(randomised || address_of(_text) == KERNEL_TEXT_START, "relocated, but not marked as randomised");
  expect(absolute64_is_right(), "a 64-bit relocation");
  expect(absolute32_is_right(), "a 32-bit relocation");
  expect(inverse32_is_right(), "an inverse 32-bit relocation");
}

void report_memory(const boot_params& bp, memory_range kernel) {
  unsigned entries = 0;
  u64 usable = 0, kernel_in_ram = 0;
  for_each_e820_entry(bp, [&](const boot_e820_entry& entry) {
    entries++;
    const memory_range range{entry.addr, entry.size};
    if (entry.type != E820_TYPE_RAM) return;
    usable += range.size;
    if (range.overlaps(kernel))
      kernel_in_ram += min(range.end(), kernel.end()) - max(range.start, kernel.start);
  });
  report("memory", "%lu MiB usable in %u e820 entries", usable / MIB, entries);
  expect(kernel_in_ram >= kernel.size, "the kernel is not in usable memory");
}

void report_firmware(const boot_params& bp) {
  const u32 signature = bp.efi_info.efi_loader_signature;
  if (signature != EFI64_LOADER_SIGNATURE && signature != EFI32_LOADER_SIGNATURE) return;
  report("firmware", "UEFI, %d-bit", signature == EFI64_LOADER_SIGNATURE ? 64 : 32);
  report("Secure Boot", bp.secure_boot == efi_secureboot_mode_enabled    ? "enabled"
                        : bp.secure_boot == efi_secureboot_mode_disabled ? "disabled"
                                                                         : "unknown");
}

const char* command_line(const boot_params& bp) {
  const u64 address = cmdline_address(bp);
  return address != 0 ? pointer_to<const char>(address) : "";
}

void report_handed_over(const boot_params& bp, memory_range kernel) {
  const memory_range ramdisk = ramdisk_range(bp);
  report("boot_params", "%#lx", address_of(&bp));
  report("command line", "%.*s", static_cast<int>(CMDLINE_MAX_LENGTH), command_line(bp));
  if (ramdisk.size != 0) report("RAM disk", "%#lx, %lu bytes", ramdisk.start, ramdisk.size);
  if (bp.acpi_rsdp_addr != 0) report("ACPI RSDP", "%#lx", bp.acpi_rsdp_addr);

  expect(bp.sentinel == 0, "the block was not sanitised");
  expect(!kernel.overlaps({address_of(&bp), sizeof bp}), "the kernel overlaps the block");
  expect(!kernel.overlaps(ramdisk), "the kernel overlaps the RAM disk");
  for (const setup_data& node : setup_data_chain(bp)) {
    report("setup_data", "type %u, %u bytes", node.type, node.len);
    expect(!kernel.overlaps(range_of(node)), "the kernel overlaps a setup_data node");
  }
}

}  // namespace

extern "C" [[noreturn]] void kernel_main(const entry_state& entry) {
  const memory_range kernel{entry.physical_address, address_of(_end) - address_of(_text)};
  start_report();
  report_placement(entry);
  report_memory(*entry.params, kernel);
  report_firmware(*entry.params);
  report_handed_over(*entry.params, kernel);
  report_module(ramdisk_range(*entry.params), command_line(*entry.params), entry.time_stamp);
  finish_report();
}

}  // namespace standin
