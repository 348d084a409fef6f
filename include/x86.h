// Register bits, page-table entries and descriptor records of the x86 architecture.
#pragma once

#include "types.h"

namespace boot {

constexpr u32 CR0_EM = bit(2);
constexpr u32 CR0_TS = bit(3);

constexpr u32 CR4_PAE = bit(5);
constexpr u32 CR4_PGE = bit(7);
constexpr u32 CR4_LA57 = bit(12);
constexpr u32 CR4_OSXSAVE = bit(18);
constexpr u32 CR4_PKE = bit(22);

constexpr u32 EFLAGS_CARRY = bit(0);
constexpr u32 EFLAGS_ZERO = bit(6);
constexpr u32 EFLAGS_INTERRUPTS = bit(9);
constexpr u32 EFLAGS_DIRECTION = bit(10);
constexpr u32 EFLAGS_ALIGNMENT_CHECK = bit(18);  // new in the 486
constexpr u32 EFLAGS_ID = bit(21);

constexpr u32 CPUID_EXTENDED = 0x80000000;
constexpr u32 CPUID_EXTENDED_FEATURES = 0x80000001;
constexpr u32 CPUID_ENCRYPTED_MEMORY = 0x8000001f;

constexpr u64 PAGE_SIZE = 4 * KIB;
constexpr u64 LARGE_PAGE_SIZE = 2 * MIB;
constexpr u64 HUGE_PAGE_SIZE = GIB;
constexpr unsigned TABLE_ENTRIES = 512;
constexpr u64 PHYSICAL_ADDRESS_BITS = bit(52) - 1;

constexpr u64 PAGE_PRESENT = bit(0);
constexpr u64 PAGE_WRITABLE = bit(1);
constexpr u64 PAGE_USER = bit(2);
constexpr u64 PAGE_ACCESSED = bit(5);
constexpr u64 PAGE_DIRTY = bit(6);
constexpr u64 PAGE_LARGE = bit(7);
constexpr u64 PAGE_GLOBAL = bit(8);

struct [[gnu::packed]] desc_ptr {
  u16 size;
  u64 address;
};
static_assert(sizeof(desc_ptr) == 10);

struct gate_struct {
  u16 offset_low;
  u16 segment;
  u16 bits;
  u16 offset_middle;
  u32 offset_high;
  u32 reserved;
};
static_assert(sizeof(gate_struct) == 16);

// The interrupted registers, as the exception stubs lay them on the stack.
struct pt_regs {
  u64 r15, r14, r13, r12, bp, bx, r11, r10, r9, r8, ax, cx, dx, si, di;
  u64 orig_ax;  // the error code
  u64 ip, cs, flags, sp, ss;
};
static_assert(sizeof(pt_regs) == 21 * 8);

}  // namespace boot
