// The instructions of SEV guests.
#include "arch/guest.h"

#include "x86.h"

namespace boot::arch {

// R8 and R9 have no constraint letters of their own, so variables bound to them carry the values
// in and out. The memory clobber makes the compiler finish its stores before the exit and reload
// afterwards what the other side may have written.
void vmgexit(svsm_registers& registers) {
  register u64 r8 asm("r8") = registers.r8;
  register u64 r9 asm("r9") = registers.r9;
  asm volatile("rep; vmmcall"
               : "+a"(registers.rax), "+c"(registers.rcx), "+d"(registers.rdx), "+r"(r8), "+r"(r9)
               :
               : "memory");
  registers.r8 = r8;
  registers.r9 = r9;
}

// RAX carries the address in and the return code out. The carry flag tells that the page already
// was in the wanted state, which a return code of zero alone does not show.
pvalidate_result pvalidate(u64 address, rmp_page_size size, bool validate) {
  bool unchanged;
  asm volatile("pvalidate"
               : "+a"(address), "=@ccc"(unchanged)
               : "c"(static_cast<u64>(size)), "d"(u64{validate})
               : "memory");
  return {low32(address), unchanged};
}

u32 rmpadjust(u64 address, rmp_page_size size, u64 attributes) {
  asm volatile("rmpadjust" : "+a"(address) : "c"(static_cast<u64>(size)), "d"(attributes) : "cc", "memory");
  return low32(address);
}

u64 read_xcr0() {
  u32 low, high;
  asm volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return join64(high, low);
}

// One asm statement holds both CR3 writes, so no compiled access to the stack or to data falls
// between them. The tables at `top_table` must map this code and `place` at their present
// addresses.
bool reads_back_through(u64 top_table, const u64& place, u64 value) {
  u64 saved, seen;
  asm volatile("mov %%cr3, %0; mov %2, %%cr3; mov %3, %1; mov %0, %%cr3"
               : "=&r"(saved), "=&r"(seen)
               : "r"(top_table), "m"(place)
               : "memory");
  return seen == value;
}

void halt_without_stack() {
  // An interrupt can end HLT, so the jump goes back to it.
  asm volatile("mov %0, %%rsp; 1: hlt; jmp 1b" : : "r"(-PAGE_SIZE) : "memory");
  __builtin_unreachable();
}

}  // namespace boot::arch
