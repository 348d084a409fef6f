// The setup program's heap.
#include "setup/heap.h"

#include "arch/real_mode.h"
#include "setup/params.h"

namespace boot::setup {
namespace {

constexpr u32 HEAP_END_PTR_ORIGIN = 0x200;  // loaders count from the end of the boot sector
constexpr u32 STACK_RESERVE = 0x400;

}  // namespace

u8* setup_heap;
u8* setup_heap_end;

bool heap_setup() {
  heap_reset();
  setup_heap_end = setup_heap;
  if ((boot_params.hdr.loadflags & LOADFLAGS_HEAP_OK) == 0) return false;
  setup_heap_end = arch::near_pointer(
      min<u32>(boot_params.hdr.heap_end_ptr + HEAP_END_PTR_ORIGIN, arch::read_esp() - STACK_RESERVE));
  return true;
}

void heap_reset() { setup_heap = arch::near_pointer(arch::program_end()); }

}  // namespace boot::setup
