// The BIOS's three accounts of memory.
#include "setup/memory.h"

#include "arch/real_mode.h"
#include "setup/bios.h"
#include "setup/params.h"

namespace boot::setup {
namespace {

constexpr u16 QUERY_ADDRESS_MAP = 0xe820;
constexpr u16 QUERY_MEMORY_SIZES = 0xe801;
constexpr u16 QUERY_EXTENDED_MEMORY = 0x8800;

constexpr u32 SMAP = fourcc("PAMS");

// One buffer for every call, and never cleared: a BIOS may write only the fields that change.
boot_e820_entry e820_buffer;

u8 read_address_map() {
  bios_regs in, out;
  bios_regs_init(&in);
  in.eax = QUERY_ADDRESS_MAP;
  in.ecx = sizeof e820_buffer;
  in.edx = SMAP;
  in.di = arch::near_offset(&e820_buffer);

  u8 count = 0;
  do {
    bios_intcall(BIOS_SYSTEM, &in, &out);
    if (out.carry()) break;         // one of the two ways to end the map
    if (out.eax != SMAP) return 0;  // part of a map would be worse than none
    boot_params.e820_table[count++] = e820_buffer;
    in.ebx = out.ebx;
  } while (in.ebx != 0 && count < E820_TABLE_ENTRIES);
  return count;
}

// The answer is the KiB between 1 and 16 MiB and the 64 KiB blocks above, in either pair of registers.
u32 read_kib_above_1_mib() {
  constexpr u32 KIB_BELOW_16_MIB = 15 * MIB / KIB;
  const bios_regs& regs = bios_call(BIOS_SYSTEM, QUERY_MEMORY_SIZES);
  const bool second_pair = regs.cx != 0 || regs.dx != 0;
  const u32 low_kib = second_pair ? regs.cx : regs.ax;
  const u32 high_blocks = second_pair ? regs.dx : regs.bx;
  if (regs.carry() || low_kib > KIB_BELOW_16_MIB) return 0;
  return low_kib == KIB_BELOW_16_MIB ? low_kib + high_blocks * 64 : low_kib;  // nothing counts above a hole
}

}  // namespace

void memory_detect() {
  boot_params.e820_entries = read_address_map();
  boot_params.alt_mem_k = read_kib_above_1_mib();
  boot_params.screen_info.ext_mem_k = bios_call(BIOS_SYSTEM, QUERY_EXTENDED_MEMORY).ax;
}

}  // namespace boot::setup
