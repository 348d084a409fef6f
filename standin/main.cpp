// The stand-in kernel: it reports what it was handed, and checks what a real kernel would rely on.
#include "arch/cpu.h"
#include "image_format.h"
#include "standin/console.h"
#include "standin/handed.h"
#include "standin/module_run.h"

namespace standin {

using namespace boot;

// Built by entry.S.
struct entry_state {
  u64 params;
  u64 physical_address;
  // Also seeds the random bytes for the module.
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

// Published values of the boot protocol.
constexpr u8 RANDOMISED = 0x02;
constexpr u32 E820_RAM = 1;
constexpr u32 E820_EXTENSION_NODE = 1;
constexpr u8 SECURE_BOOT_DISABLED = 2, SECURE_BOOT_ENABLED = 3;
constexpr u32 EFI64 = fourcc("EL64"), EFI32 = fourcc("EL32");
constexpr int COMMAND_LINE_LONGEST = 0x7ff;  // what the image says in `cmdline_size`

// Visits the table inside the block first, then the entries that continue it in setup_data nodes.
template <typename Visit>
void for_each_e820_entry(const handed_block& bp, Visit visit) {
  for (unsigned i = 0; i < bp.e820_entries(); i++) visit(bp.e820_entry(i));
  for_each_node(bp, [&](handed_node node) {
    // The type is tested in the loop condition, so a node of another type yields no entries. The
    // division drops a remainder shorter than an entry.
    for (u32 i = 0; node.type() == E820_EXTENSION_NODE && i < node.len() / E820_ENTRY_SIZE; i++)
      visit(handed_block::e820_at(node.data() + E820_ENTRY_SIZE * i));
  });
}

void report_placement(const entry_state& entry) {
  const bool randomised = (handed_block(entry.params).loadflags() & RANDOMISED) != 0;
  report("physical address", "%#lx", entry.physical_address);
  report("virtual address", "%#lx", address_of(_text));
  report("randomised", randomised ? "yes" : "no");
  // LA57 cannot change while long mode is on, so CR4 still tells the depth that was chosen before
  // entry.
  report("paging levels", (arch::read_cr4() & CR4_LA57) != 0 ? "5" : "4");
  report("interrupts", (entry.flags & EFLAGS_INTERRUPTS) != 0 ? "on" : "off");
  report("IDT limit", "%#x", entry.idt.size);
  report("time stamp", "%lu", entry.time_stamp);

  expect(is_aligned(entry.physical_address, KERNEL_ALIGNMENT), "the physical address is not aligned");
  // The check goes one way only: a kernel marked as randomised may still have landed on the
  // default address.
  expect(randomised || address_of(_text) == KERNEL_TEXT_START, "relocated, but not marked as randomised");
  expect(absolute64_is_right(), "a 64-bit relocation");
  expect(absolute32_is_right(), "a 32-bit relocation");
  expect(inverse32_is_right(), "an inverse 32-bit relocation");
}

void report_memory(const handed_block& bp, memory_range kernel) {
  unsigned entries = 0;
  u64 usable = 0, kernel_in_ram = 0;
  for_each_e820_entry(bp, [&](const handed_e820_entry& entry) {
    // Counts entries of every type, though only RAM adds to the two sums.
    entries++;
    const memory_range range{entry.addr, entry.size};
    if (entry.type != E820_RAM) return;
    usable += range.size;
    // Adds just the part of the kernel inside this entry, so a kernel that spans adjoining RAM
    // entries still reaches its full size. One from 16 to 48 MiB, with RAM entries that meet at 32
    // MiB, gets 16 + 16.
    if (range.overlaps(kernel))
      kernel_in_ram += min(range.end(), kernel.end()) - max(range.start, kernel.start);
  });
  report("memory", "%lu MiB usable in %u e820 entries", usable / MIB, entries);
  expect(kernel_in_ram >= kernel.size, "the kernel is not in usable memory");
}

void report_firmware(const handed_block& bp) {
  const u32 signature = bp.efi_loader_signature();
  // Without either EFI signature the machine was not started through UEFI, and the firmware lines
  // are left out.
  if (signature != EFI64 && signature != EFI32) return;
  report("firmware", "UEFI, %d-bit", signature == EFI64 ? 64 : 32);
  report("Secure Boot", bp.secure_boot() == SECURE_BOOT_ENABLED    ? "enabled"
                        : bp.secure_boot() == SECURE_BOOT_DISABLED ? "disabled"
                                                                   : "unknown");
}

// A zero address means that there is no command line. It becomes an empty string, so the callers
// need no null check.
const char* command_line(const handed_block& bp) {
  const u64 address = bp.cmd_line_ptr();
  return address != 0 ? pointer_to<const char>(address) : "";
}

void report_handed_over(const handed_block& bp, memory_range kernel) {
  const memory_range ramdisk = bp.ramdisk();
  report("boot_params", "%#lx", bp.address());
  // The precision stops the output after 2047 characters, even if no terminator comes before that.
  report("command line", "%.*s", COMMAND_LINE_LONGEST, command_line(bp));
  if (ramdisk.size != 0) report("RAM disk", "%#lx, %lu bytes", ramdisk.start, ramdisk.size);
  if (bp.acpi_rsdp_addr() != 0) report("ACPI RSDP", "%#lx", bp.acpi_rsdp_addr());

  // A loader that copies the setup sector without clearing the fields around the header leaves
  // this byte nonzero. Sanitising the block zeroes it.
  expect(bp.sentinel() == 0, "the block was not sanitised");
  expect(!kernel.overlaps({bp.address(), BLOCK_SIZE}), "the kernel overlaps the block");
  expect(!kernel.overlaps(ramdisk), "the kernel overlaps the RAM disk");
  for_each_node(bp, [&](handed_node node) {
    report("setup_data", "type %u, %u bytes", node.type(), node.len());
    expect(!kernel.overlaps(node.range()), "the kernel overlaps a setup_data node");
  });
}

}  // namespace

// Prints the report from start to finish and does not return. The handed-over block is described
// before the module is loaded from the RAM disk, so those lines are out even if the module brings
// the kernel down.
extern "C" [[noreturn]] void kernel_main(const entry_state& entry) {
  // The start is physical, like the e820 entries and the loader's ranges that it is compared with.
  // The size comes from two virtual addresses, whose distance relocation does not change.
  const memory_range kernel{entry.physical_address, address_of(_end) - address_of(_text)};
  start_report();
  report_placement(entry);
  const handed_block handed(entry.params);
  report_memory(handed, kernel);
  report_firmware(handed);
  report_handed_over(handed, kernel);
  report_module(handed.ramdisk(), command_line(handed), entry.time_stamp);
  finish_report();
}

}  // namespace standin
