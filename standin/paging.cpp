// The stand-in kernel's page tables. This runs at the physical address, so it uses nothing but its arguments.
#include "arch/cpu.h"

namespace standin {

using namespace boot;

constexpr unsigned IDENTITY_MAPPED_GIB = 64;

using table = u64[TABLE_ENTRIES];

struct kernel_tables {
  table level5, level4;
  table identity_level3, identity_level2[IDENTITY_MAPPED_GIB];
  table kernel_level3, kernel_level2;
};

extern "C" {

alignas(PAGE_SIZE) kernel_tables page_tables;

// Maps low memory to itself and the kernel at `virtual_address`, at the paging depth that is in force.
void map_kernel(u64 physical_address, u64 virtual_address, u64 size, kernel_tables& tables) {
  constexpr u64 FLAGS = PAGE_PRESENT | PAGE_WRITABLE;
  constexpr unsigned LAST = TABLE_ENTRIES - 1;
  const auto link = [](table& to) { return address_of(to) | FLAGS; };

  for (u64 gib = 0; gib < IDENTITY_MAPPED_GIB; gib++) {
    tables.identity_level3[gib] = link(tables.identity_level2[gib]);
    for (u64 i = 0; i < TABLE_ENTRIES; i++)
      tables.identity_level2[gib][i] = (gib * GIB + i * LARGE_PAGE_SIZE) | FLAGS | PAGE_LARGE;
  }
  for (u64 offset = 0; offset < size; offset += LARGE_PAGE_SIZE)
    tables.kernel_level2[(virtual_address + offset) / LARGE_PAGE_SIZE % TABLE_ENTRIES] =
        (physical_address + offset) | FLAGS | PAGE_LARGE;
  tables.kernel_level3[virtual_address / GIB % TABLE_ENTRIES] = link(tables.kernel_level2);

  tables.level4[0] = link(tables.identity_level3);
  tables.level4[LAST] = link(tables.kernel_level3);
  tables.level5[0] = tables.level5[LAST] = link(tables.level4);
  arch::write_cr3(address_of((arch::read_cr4() & CR4_LA57) != 0 ? tables.level5 : tables.level4));
}
}

}  // namespace standin
