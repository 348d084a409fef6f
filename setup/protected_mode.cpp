// Leaving real mode for good.
#include "setup/protected_mode.h"

#include "arch/real_mode.h"
#include "setup/a20.h"
#include "setup/console.h"
#include "setup/params.h"

namespace boot::setup {
namespace {

constexpr u16 CMOS_INDEX_PORT = 0x70;
constexpr u8 CMOS_NMI_OFF = 0x80;
constexpr u16 COPROCESSOR_CLEAR_BUSY_PORT = 0xf0;
constexpr u16 COPROCESSOR_RESET_PORT = 0xf1;
constexpr u16 FIRST_PIC_MASK_PORT = 0x21;
constexpr u16 SECOND_PIC_MASK_PORT = 0xa1;
constexpr u8 ALL_LINES = 0xff;
constexpr u8 CASCADE_LINE = bit(2);

// Bits 40 to 55 of a descriptor.
constexpr u16 SEGMENT_CODE = 0x1b;  // execute and read, accessed
constexpr u16 SEGMENT_DATA = 0x13;  // read and write, accessed
constexpr u16 SEGMENT_TSS = 0x09;   // 32 bits, available
constexpr u16 SEGMENT_PRESENT = bit(7);
constexpr u16 SEGMENT_32_BIT = bit(14);
constexpr u16 SEGMENT_LIMIT_IN_PAGES = bit(15);

constexpr u64 descriptor(u16 attributes, u64 base, u64 limit) {
  return (base >> 24) << 56 | (limit >> 16) << 48 | u64{attributes} << 40 | (base & 0xffffff) << 16 |
         (limit & 0xffff);
}

constexpr u64 flat_segment(u16 type) {
  return descriptor(type | SEGMENT_PRESENT | SEGMENT_32_BIT | SEGMENT_LIMIT_IN_PAGES, 0, 0xfffff);
}

// The boot protocol fixes the selectors. Not constant, because LTR marks the task busy; the task's own memory
// is never touched.
alignas(8) constinit u64 setup_gdt[] = {0, 0, flat_segment(SEGMENT_CODE), flat_segment(SEGMENT_DATA),
                                        descriptor(SEGMENT_TSS | SEGMENT_PRESENT, 0x1000, 0x67)};
arch::table_pointer gdt_pointer;
constexpr arch::table_pointer EMPTY_IDT{};

void pm_io_delay() { io_delay(); }

void write_slowly(u8 value, u16 port) {
  setup_port_io_ops.write(value, port);
  pm_io_delay();
}

// A loader that has its own idea of how to do this leaves a hook.
void stop_interrupts() {
  if (const u32 hook = boot_params.hdr.realmode_swtch; hook != 0)
    return arch::call_far(load<arch::far_pointer>(&hook));
  arch::disable_interrupts();
  write_slowly(CMOS_NMI_OFF, CMOS_INDEX_PORT);
}

void reset_coprocessor() {
  write_slowly(0, COPROCESSOR_CLEAR_BUSY_PORT);
  write_slowly(0, COPROCESSOR_RESET_PORT);
}

void mask_interrupt_lines() {
  write_slowly(ALL_LINES, SECOND_PIC_MASK_PORT);
  write_slowly(ALL_LINES & ~CASCADE_LINE, FIRST_PIC_MASK_PORT);
}

void load_descriptor_tables() {
  arch::load_idt(EMPTY_IDT);
  gdt_pointer = {sizeof setup_gdt - 1, arch::linear_address(setup_gdt)};
  arch::load_gdt(gdt_pointer);
}

}  // namespace

void protected_mode_enter() {
  stop_interrupts();
  if (a20_enable() != 0) {
    setup_puts("A20 gate not responding, unable to boot...\n");
    setup_die();
  }
  reset_coprocessor();
  mask_interrupt_lines();
  load_descriptor_tables();
  protected_mode_jump(boot_params.hdr.code32_start, arch::linear_address(&boot_params));
}

}  // namespace boot::setup
