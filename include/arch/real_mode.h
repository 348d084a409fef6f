// The seam to the processor in real mode, where a pointer is an offset in the program's one segment.
#pragma once

#include "types.h"

namespace boot::arch {

// As it lies in memory: the offset first.
struct far_pointer {
  u16 offset;
  u16 segment;
};
static_assert(sizeof(far_pointer) == 4);

// The operand of LGDT and LIDT outside 64-bit mode.
struct [[gnu::packed]] table_pointer {
  u16 limit;
  u32 base;
};
static_assert(sizeof(table_pointer) == 6);

u16 read_ds();
u16 read_fs();
u16 read_gs();
u32 read_esp();

// The offset of the first byte after the zero-initialised data; a multiple of 16.
u32 program_end();

// Between pointers and the numbers that loaders, the BIOS and descriptor tables know them by.
u8* near_pointer(u32 offset);
u16 near_offset(const void* pointer);
inline u32 linear_address(const void* pointer) { return read_ds() * 16U + near_offset(pointer); }

// Memory in other segments. Like `read_far_byte`, these change FS.
u16 read_far16(far_pointer place);
u32 read_far32(far_pointer place);
void write_far16(far_pointer place, u16 value);
void write_far32(far_pointer place, u32 value);

// The routine may change any register but SS and SP. What it does to the interrupt flag stays.
void call_far(far_pointer routine);

void disable_interrupts();
void load_gdt(const table_pointer& table);
void load_idt(const table_pointer& table);

}  // namespace boot::arch
