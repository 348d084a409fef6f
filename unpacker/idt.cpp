// The boot IDT and its handlers.
#include "unpacker/idt.h"

#include "arch/cpu.h"
#include "arch/image.h"
#include "coco/sev/boot_ghcb.h"
#include "coco/sev/status.h"
#include "unpacker/console.h"
#include "unpacker/identity_map.h"

extern "C" void boot_page_fault_entry();
extern "C" void boot_nmi_entry();
extern "C" void boot_vc_entry_first();
extern "C" void boot_vc_entry_second();

namespace boot {
namespace {

constexpr unsigned VECTOR_NMI = 2;
constexpr unsigned VECTOR_PAGE_FAULT = 14;
constexpr unsigned VECTOR_VC = 29;

constexpr u16 CODE64_SELECTOR = 0x10;
constexpr u16 PRESENT_TRAP_GATE = 0x8f00;

constexpr u64 FAULT_PROTECTION = bit(0);
constexpr u64 FAULT_USER_MODE = bit(2);
constexpr u64 FAULT_RESERVED_BIT = bit(3);

EARLY_DATA gate_struct boot_idt[32];
EARLY_DATA desc_ptr boot_idt_desc{sizeof boot_idt - 1, 0};

void set_gate(unsigned vector, void (*entry)()) {
  const u64 address = address_of(entry);
  boot_idt[vector] = {.offset_low = static_cast<u16>(address),
                      .segment = CODE64_SELECTOR,
                      .bits = PRESENT_TRAP_GATE,
                      .offset_middle = static_cast<u16>(address >> 16),
                      .offset_high = high32(address),
                      .reserved = 0};
}

void load_boot_idt() {
  boot_idt_desc.address = address_of(boot_idt);
  arch::load_idt(boot_idt_desc);
}

[[noreturn]] void report_page_fault(const char* message, u64 error_code, u64 address, u64 ip) {
  console_write_string(message);
  console_write_string("\nError Code: ");
  console_write_hex64(error_code);
  console_write_string("\nCR2: 0x");
  console_write_hex64(address);
  console_write_string("\nRIP relative to _head: 0x");
  console_write_hex64(ip - arch::image_memory().start);
  console_write_string("\n");
  halt_with_message("Stopping.\n");
}

}  // namespace

void load_first_stage_idt() {
  set_gate(VECTOR_VC, boot_vc_entry_first);
  load_boot_idt();
}

void load_second_stage_idt() {
  set_gate(VECTOR_PAGE_FAULT, boot_page_fault_entry);
  set_gate(VECTOR_NMI, boot_nmi_entry);
  boot_idt[VECTOR_VC] = {};  // it still points into the image's old place
  if (sev_es_is_active()) set_gate(VECTOR_VC, boot_vc_entry_second);
  load_boot_idt();
}

void teardown_boot_idt() {
  boot_ghcb_teardown();
  boot_idt_desc = {};
  arch::load_idt(boot_idt_desc);
}

void handle_boot_page_fault(pt_regs* regs, u64 error_code) {
  const u64 address = arch::read_cr2();
  if ((error_code & (FAULT_PROTECTION | FAULT_USER_MODE | FAULT_RESERVED_BIT)) != 0)
    report_page_fault("Unexpected page-fault:", error_code, address, regs->ip);
  if (addr_in_boot_ghcb_page(address))
    report_page_fault("Page-fault on GHCB page:", error_code, address, regs->ip);
  add_identity_map(address, address + 1);
}

// Nobody has asked for an NMI yet, and ignoring one beats the reset that a missing gate would cause.
void handle_boot_nmi(pt_regs*, u64) {}

}  // namespace boot
