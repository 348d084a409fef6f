// The fake behind `arch/real_mode.h` and the setup program's assembly routines.
#include "tests/fakes/bios.h"

using boot::fake::bios;

namespace boot::arch {
namespace {

u8* far(far_pointer place) { return bios::current().memory_at(place.segment, place.offset); }

}  // namespace

// Must agree with the segment that near_pointer adds, or near and far accesses would reach
// different memory.
u16 read_ds() { return bios::SEGMENT; }
u16 read_fs() { return 0; }
u16 read_gs() { return 0; }
u32 read_esp() { return bios::current().stack_pointer; }
u32 program_end() { return bios::PROGRAM_END; }

// Offsets are not wrapped at 64 KiB; one that lands beyond low memory makes at() throw.
u8* near_pointer(u32 offset) { return &fake::cpu().low_memory.at(bios::SEGMENT * 16 + offset); }
u16 near_offset(const void* pointer) { return bios::current().offset_of(pointer); }

u16 read_far16(far_pointer place) { return load<u16>(far(place)); }
u32 read_far32(far_pointer place) { return load<u32>(far(place)); }
void write_far16(far_pointer place, u16 value) { store(far(place), value); }
void write_far32(far_pointer place, u32 value) { store(far(place), value); }

// Nothing is executed, only the linear address is recorded: 0xf000:0xfff0 becomes 0xffff0.
void call_far(far_pointer routine) {
  bios::current().far_calls.push_back(routine.segment * 16 + routine.offset);
}
void disable_interrupts() { bios::current().interrupts_enabled = false; }
void load_gdt(const table_pointer& table) { bios::current().gdt = table; }
void load_idt(const table_pointer& table) { bios::current().idt = table; }

}  // namespace boot::arch

namespace boot::fake {

extern "C" void bios_intcall(u8 interrupt, const void* in, void* out) {
  // The handler works on a copy, so the input block stays unchanged unless the caller passes it as
  // output too. A null output drops the results.
  auto regs = load<bios_registers>(in);
  bios::current().interrupt(interrupt, regs);
  if (out != nullptr) store(out, regs);
}

extern "C" void protected_mode_jump(u32 entry, u32 block) {
  // Both load_gdt and the opening of A20 have to come before the jump.
  if (!bios::current().gdt || !bios::current().a20.open) throw refused("not ready for protected mode");
  // The exception carries both arguments out to whoever catches it, as the real jump would not
  // return either.
  throw left_real_mode{entry, block};
}

extern "C" void setup_die() { arch::halt_forever(); }

}  // namespace boot::fake
