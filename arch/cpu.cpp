// The processor instructions that every mode has.
#include "arch/cpu.h"

namespace boot::arch {

cpuid_result cpuid(u32 leaf, u32 subleaf) {
  cpuid_result result;
  asm volatile("cpuid"
               : "=a"(result.eax), "=b"(result.ebx), "=c"(result.ecx), "=d"(result.edx)
               : "a"(leaf), "c"(subleaf));
  return result;
}

u64 read_msr(u32 msr) {
  u32 low, high;
  asm volatile("rdmsr" : "=a"(low), "=d"(high) : "c"(msr));
  return join64(high, low);
}

void write_msr(u32 msr, u64 value) {
  asm volatile("wrmsr" : : "c"(msr), "a"(low32(value)), "d"(high32(value)) : "memory");
}

u8 in8(u16 port) {
  u8 value;
  asm volatile("inb %1, %0" : "=a"(value) : "d"(port));
  return value;
}

void out8(u8 value, u16 port) { asm volatile("outb %0, %1" : : "a"(value), "d"(port)); }

void out16(u16 value, u16 port) { asm volatile("outw %0, %1" : : "a"(value), "d"(port)); }

uintptr_t read_cr0() {
  uintptr_t value;
  asm volatile("mov %%cr0, %0" : "=r"(value));
  return value;
}

void write_cr0(uintptr_t value) { asm volatile("mov %0, %%cr0" : : "r"(value) : "memory"); }

// %z spells out the operand size: in real mode a bare PUSHF would move only 16 bits.
uintptr_t read_flags() {
  uintptr_t value;
  asm volatile("pushf%z0; pop %0" : "=r"(value));
  return value;
}

void write_flags(uintptr_t value) { asm volatile("push %0; popf%z0" : : "r"(value) : "cc", "memory"); }

fpu_words reset_fpu() {
  fpu_words words{0xffff, 0xffff};
  asm volatile("fninit; fnstsw %0; fnstcw %1" : "+m"(words.status), "+m"(words.control));
  return words;
}

void copy_forward(void* dst, const void* src, size_t n) {
  size_t words = n / sizeof(size_t);
  size_t bytes = n % sizeof(size_t);
  asm volatile("rep movs%z2" : "+D"(dst), "+S"(src), "+c"(words) : : "memory");
  asm volatile("rep movsb" : "+D"(dst), "+S"(src), "+c"(bytes) : : "memory");
}

// PAUSE, spelled so that it assembles for a 386, which runs it as a NOP.
void pause() { asm volatile("rep; nop"); }

void halt_forever() {
  for (;;) asm volatile("hlt");
}

}  // namespace boot::arch
