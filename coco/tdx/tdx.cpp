// TDX guests: module calls, port I/O and page acceptance.
#include "coco/tdx/tdx.h"

#include "unpacker/console.h"
#include "unpacker/runtime/cpu_probe.h"
#include "unpacker/runtime/string.h"

namespace boot {
namespace {

constexpr u32 CPUID_TDX = 0x21;

constexpr u64 TDG_VP_VMCALL = 0;
constexpr u64 TDG_MEM_PAGE_ACCEPT = 6;

constexpr u64 VMCALL_SHOWN_REGISTERS = 0xffcc;  // RDX, RBX, RSI, RDI and R8 to R15
constexpr u64 VMCALL_INSTRUCTION_IO = 30;
constexpr u64 PORT_IN = 0;
constexpr u64 PORT_OUT = 1;
constexpr u8 FLOATING_BUS = 0xff;

// By the size code of TDG_MEM_PAGE_ACCEPT.
constexpr u64 ACCEPT_SIZES[] = {PAGE_SIZE, LARGE_PAGE_SIZE, HUGE_PAGE_SIZE};

// The console's own port accesses are hypercalls, and would fail in turn. So all the port hooks are cut off
// first, and the message reaches only the VGA screen's memory.
[[noreturn]] void __tdx_hypercall_failed() {
  port_io_ops.in8 = [](u16) { return FLOATING_BUS; };
  port_io_ops.out8 = [](u8, u16) {};
  port_io_ops.out16 = [](u16, u16) {};
  halt_with_message("TDVMCALL failed. TDX module bug?");
}

template <typename T>
void port_out(T value, u16 port) {
  tdx_module_args args{
      .r11 = VMCALL_INSTRUCTION_IO, .r12 = sizeof value, .r13 = PORT_OUT, .r14 = port, .r15 = value};
  __tdx_hypercall(args);
}

void tdx_port_out8(u8 value, u16 port) { port_out(value, port); }

void tdx_port_out16(u16 value, u16 port) { port_out(value, port); }

u8 tdx_port_in8(u16 port) {
  tdx_module_args args{.r11 = VMCALL_INSTRUCTION_IO, .r12 = sizeof(u8), .r13 = PORT_IN, .r14 = port};
  return __tdx_hypercall(args) == 0 ? args.r11 : FLOATING_BUS;
}

// Returns the size of the page that it accepted, or 0. The hypervisor may back a large page with small ones.
u64 accept_largest_page(u64 start, u64 length) {
  for (u64 code = count_of(ACCEPT_SIZES); code-- != 0;) {
    const u64 size = ACCEPT_SIZES[code];
    if (!is_aligned(start, size) || length < size) continue;
    if (tdcall_basic(TDG_MEM_PAGE_ACCEPT, {.rcx = start | code}) == 0) return size;
  }
  return 0;
}

}  // namespace

u64 tdcall_basic(u64 leaf, const tdx_module_args& args) {
  tdx_module_args passed{args.rcx, args.rdx, args.r8, args.r9, args.r10, args.r11};
  return arch::tdcall(leaf, passed);
}

u64 tdcall_full(u64 leaf, tdx_module_args& args) { return arch::tdcall(leaf, args); }

u64 __tdx_hypercall(tdx_module_args& args) {
  args.rcx = VMCALL_SHOWN_REGISTERS;
  if (tdcall_full(TDG_VP_VMCALL, args) != 0) __tdx_hypercall_failed();
  return args.r10;
}

bool cpuid_has_tdx_signature() {
  u32 unused, signature[3];
  cpuid_query(CPUID_TDX, 0, &unused, &signature[0], &signature[2], &signature[1]);
  return memcmp(signature, "IntelTDX    ", sizeof signature) == 0;
}

void tdx_detect_early() {
  if (!cpuid_has_tdx_signature()) return;
  port_io_ops.in8 = tdx_port_in8;
  port_io_ops.out8 = tdx_port_out8;
  port_io_ops.out16 = tdx_port_out16;
}

bool tdx_accept_memory(u64 start, u64 end) {
  for (u64 accepted; start < end; start += accepted) {
    accepted = accept_largest_page(start, end - start);
    if (accepted == 0) return false;
  }
  return true;
}

}  // namespace boot
