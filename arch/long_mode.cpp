// The processor instructions and memory accesses of 64-bit mode.
#include "arch/cpu.h"

namespace boot::arch {

// Here the base is simply added to the offset. Real mode has a function of the same signature that
// turns the base into a segment, so shared callers need not know the mode.
u8 read_far_byte(uintptr_t base, u16 offset) { return *pointer_to<u8>(base + offset); }

u64 read_cr2() {
  u64 value;
  asm volatile("mov %%cr2, %0" : "=r"(value));
  return value;
}

u64 read_cr3() {
  u64 value;
  asm volatile("mov %%cr3, %0" : "=r"(value));
  return value;
}

// The memory clobber keeps accesses from moving across the change of mapping.
void write_cr3(u64 value) { asm volatile("mov %0, %%cr3" : : "r"(value) : "memory"); }

u64 read_cr4() {
  u64 value;
  asm volatile("mov %%cr4, %0" : "=r"(value));
  return value;
}

void write_cr4(u64 value) { asm volatile("mov %0, %%cr4" : : "r"(value) : "memory"); }

void load_gdt(const desc_ptr& table) { asm volatile("lgdt %0" : : "m"(table) : "memory"); }

void load_idt(const desc_ptr& table) { asm volatile("lidt %0" : : "m"(table) : "memory"); }

// The carry flag says whether a random number was delivered. On false, `value` has been
// overwritten all the same and must not be used.
bool rdrand(u64& value) {
  bool delivered;
  asm volatile("rdrand %0" : "=r"(value), "=@ccc"(delivered));
  return delivered;
}

// RDTSC does not wait for earlier instructions to finish, so a short measurement can be blurred.
u64 rdtsc() {
  u32 low, high;
  asm volatile("rdtsc" : "=a"(low), "=d"(high));
  return join64(high, low);
}

void flush_page_from_cache(u64 page) {
  constexpr u64 CACHE_LINE_SIZE = 64;
  // The fence completes earlier stores before the first line is flushed. The loop then takes one
  // address in each 64-byte line.
  asm volatile("mfence" : : : "memory");
  for (u64 line = page; line < page + PAGE_SIZE; line += CACHE_LINE_SIZE)
    asm volatile("clflush (%0)" : : "r"(line) : "memory");
}

// The clobber matters: a page fault taken here changes the page tables that the caller reads next.
void touch(u64 address) { asm volatile("cmpb $0, (%0)" : : "r"(address) : "cc", "memory"); }

u8* low_memory(u32 address) { return pointer_to<u8>(address); }

// The new table's address travels as an ordinary first argument, and control comes back here when
// the trampoline returns. The copy must be mapped and executable.
void call_trampoline(u64 copy, u64 new_top_table) { pointer_to<void(u64)>(copy)(new_top_table); }

}  // namespace boot::arch
