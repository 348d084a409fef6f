// The processor instructions and memory accesses of real mode.
#include "arch/real_mode.h"

#include "arch/cpu.h"

// Only the address of this symbol means anything, not the bytes there.
extern "C" const boot::u8 setup_end[];

namespace boot::arch {
namespace {

// The segment goes through FS and stays there afterwards. The constraint "q" picks a register that
// has a byte form, which T = u8 needs, and the offset is widened because it serves as a 32-bit
// address register.
template <typename T>
T read_far(far_pointer place) {
  T value;
  asm volatile("movw %1, %%fs; mov %%fs:(%2), %0"
               : "=q"(value)
               : "r"(place.segment), "r"(u32{place.offset})
               : "memory");
  return value;
}

template <typename T>
void write_far(far_pointer place, T value) {
  asm volatile("movw %1, %%fs; mov %0, %%fs:(%2)"
               :
               : "q"(value), "r"(place.segment), "r"(u32{place.offset})
               : "memory");
}

}  // namespace

// Without `volatile` the compiler may reuse an earlier result. FS and GS are read afresh at each
// call, and FS does change with each far access above.
u16 read_ds() {
  u16 value;
  asm("movw %%ds, %0" : "=r"(value));
  return value;
}

u16 read_fs() {
  u16 value;
  asm volatile("movw %%fs, %0" : "=r"(value));
  return value;
}

u16 read_gs() {
  u16 value;
  asm volatile("movw %%gs, %0" : "=r"(value));
  return value;
}

u32 read_esp() {
  u32 value;
  asm volatile("movl %%esp, %0" : "=r"(value));
  return value;
}

u32 program_end() { return address_of(setup_end); }

u8* near_pointer(u32 offset) { return pointer_to<u8>(offset); }
// The address is cut to its low 16 bits, so the object must lie within the first 64 KiB of the
// segment.
u16 near_offset(const void* pointer) { return address_of(pointer); }

// The base becomes a segment: 0x9fc00 / 16 = 0x9fc0. Its low four bits are lost, and a base of
// 0x100000 or more no longer fits into 16 bits.
u8 read_far_byte(uintptr_t base, u16 offset) { return read_far<u8>({offset, static_cast<u16>(base / 16)}); }
u16 read_far16(far_pointer place) { return read_far<u16>(place); }
u32 read_far32(far_pointer place) { return read_far<u32>(place); }
void write_far16(far_pointer place, u16 value) { write_far(place, value); }
void write_far32(far_pointer place, u32 value) { write_far(place, value); }

// Compiled code needs the direction flag clear and all 32 bits of ESP right.
void call_far(far_pointer routine) {
  // The pushed far pointer is itself the operand of the call, offset in the low half and segment
  // in the high half. The routine may change any general register, DS or ES, so they are saved
  // around it, and the pops mirror the pushes exactly.
  asm volatile(
      "pushal; pushw %%ds; pushw %%es; pushl %0\n"
      "lcallw *(%%esp)\n"
      "cld; movzwl %%sp, %%esp\n"
      "popl %0; popw %%es; popw %%ds; popal"
      :
      : "r"(load<u32>(&routine))
      : "cc", "memory");
}

void disable_interrupts() { asm volatile("cli" : : : "memory"); }

// Without the suffix only 24 bits of the base would be loaded.
void load_gdt(const table_pointer& table) { asm volatile("lgdtl %0" : : "m"(table) : "memory"); }
void load_idt(const table_pointer& table) { asm volatile("lidtl %0" : : "m"(table) : "memory"); }

}  // namespace boot::arch
