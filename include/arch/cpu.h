// The seam to the processor. The image links these to single instructions, host tests to a fake processor.
#pragma once

#include "types.h"
#include "x86.h"

namespace boot::arch {

struct cpuid_result {
  u32 eax, ebx, ecx, edx;
};

struct fpu_words {
  u16 status;
  u16 control;
};

// In every processor mode.

cpuid_result cpuid(u32 leaf, u32 subleaf = 0);
u64 read_msr(u32 msr);
void write_msr(u32 msr, u64 value);

u8 in8(u16 port);
void out8(u8 value, u16 port);
void out16(u16 value, u16 port);

uintptr_t read_cr0();
void write_cr0(uintptr_t value);
uintptr_t read_flags();
void write_flags(uintptr_t value);

// FNINIT, then the status and control words; both stay 0xffff where there is no coprocessor.
fpu_words reset_fpu();

// The string instructions: whole machine words first, then the odd bytes.
void copy_forward(void* dst, const void* src, size_t n);

void pause();
[[noreturn]] void halt_forever();

// The byte at physical address `base` + `offset`, where `base` is a multiple of 16. Real mode reaches it
// through a segment register, and only below 1 MiB.
u8 read_far_byte(uintptr_t base, u16 offset);

// In 64-bit mode only.

u64 read_cr2();
u64 read_cr3();
void write_cr3(u64 value);
u64 read_cr4();
void write_cr4(u64 value);
void load_gdt(const desc_ptr& table);
void load_idt(const desc_ptr& table);

[[nodiscard]] bool rdrand(u64& value);
u64 rdtsc();

// MFENCE, then CLFLUSH of every line of one page.
void flush_page_from_cache(u64 page);

// A read that must happen although its value is not needed.
void touch(u64 address);

// The fixed places of the first MiB: the BIOS data area, video memory and the ROMs.
u8* low_memory(u32 address);

// Runs the copy of the paging-switch trampoline at physical address `copy`.
void call_trampoline(u64 copy, u64 new_top_table);

}  // namespace boot::arch
