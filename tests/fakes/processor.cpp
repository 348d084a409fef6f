// The fake processor behind `arch/cpu.h`.
#include "tests/fakes/processor.h"

#include <cstring>

#include "tests/fakes/platform.h"

namespace boot::fake {
namespace {

constexpr u16 UART_REGISTERS = 8;
constexpr u8 DIVISOR_LATCH = 0x80;
constexpr u8 STATUS_DATA_READY = 0x01;
constexpr u8 STATUS_HOLDING_EMPTY = 0x20;
constexpr u8 STATUS_TRANSMITTER_EMPTY = 0x40;

// Rounds the port down to a multiple of 8 to find the base, so 0x3fd looks up 0x3f8. The result is
// null when no serial port sits there, and callers then fall back on the hooks.
uart* uart_at(u16 port) {
  const auto found = cpu().uarts.find(port - port % UART_REGISTERS);
  return found != cpu().uarts.end() ? &found->second : nullptr;
}

// The log takes every write, serial or not, before it is dispatched; the hook sees only ports
// outside the serial ones.
void write_to_port(u16 port, u16 value) {
  cpu().port_writes.push_back({port, value});
  if (uart* serial = uart_at(port))
    serial->write(port % UART_REGISTERS, value);
  else if (cpu().write_port)
    cpu().write_port({port, value});
}

// Looks before indexing, because the map's operator[] would quietly create a missing register.
u64& msr_named(u32 msr) {
  if (!cpu().msrs.contains(msr)) throw refused("no such MSR: " + std::to_string(msr));
  return cpu().msrs[msr];
}

// The one block is used again and again: allocating it for each input would dominate a fuzzer's time.
std::vector<u8>& cleared_low_memory() {
  // Each new processor clears this same block, so constructing a second one wipes the memory of
  // the first.
  static std::vector<u8> memory(MIB + 64 * KIB);
  std::memset(memory.data(), 0, memory.size());
  return memory;
}

// Addresses below 0x110000 index the low memory; from there on the number itself is used as a host
// pointer.
u8* physical(u64 address) {
  return address < cpu().low_memory.size() ? &cpu().low_memory[address] : pointer_to<u8>(address);
}

}  // namespace

u8 uart::read(u16 offset) {
  // While the latch bit is set, offsets 0 and 1 show the divisor's low and high bytes: 0x0180
  // reads as 0x80, then 0x01.
  if ((line_control & DIVISOR_LATCH) != 0 && offset < 2) return divisor >> 8 * offset;
  if (offset == 3) return line_control;
  if (offset == 1) return interrupt_enable;
  if (offset != 5) return 0;
  status_reads++;
  // Taken before the errors are cleared, so this read still reports them and the next one does
  // not.
  u8 status = receive_status;
  receive_status &= STATUS_DATA_READY;
  if (transmitter_stuck) return status;
  // With holding_reads 2 and shifting_reads 1, two reads after a byte show neither empty bit, the
  // third shows 0x20 and the fourth 0x60.
  if (holding_left_ > 0) {
    holding_left_--;
    return status;
  }
  if (shifting_left_ > 0) {
    shifting_left_--;
    return status | STATUS_HOLDING_EMPTY;
  }
  return status | STATUS_HOLDING_EMPTY | STATUS_TRANSMITTER_EMPTY;
}

void uart::write(u16 offset, u8 value) {
  if ((line_control & DIVISOR_LATCH) != 0 && offset < 2) {
    // The shifted mask keeps the other half: writing 0x01 at offset 1 masks with 0xff and turns
    // 0x0080 into 0x0180.
    divisor = (divisor & 0xff00 >> 8 * offset) | value << 8 * offset;
  } else if (offset == 0) {
    // An overrun is only counted. The new byte still joins the earlier one in the sent text, and
    // both countdowns start afresh.
    if (holding_left_ > 0) overruns++;
    sent += static_cast<char>(value);
    holding_left_ = holding_reads;
    shifting_left_ = shifting_reads;
  } else if (offset == 1) {
    interrupt_enable = value;
  } else if (offset == 2) {
    fifo_control = value;
  } else if (offset == 3) {
    line_control = value;
  } else if (offset == 4) {
    modem_control = value;
  }
}

processor::processor() : low_memory(cleared_low_memory()) {
  // The vendor string is read in the order EBX, EDX, ECX, hence the odd order of its pieces here.
  cpuid[{0, 0}] = {.eax = 1, .ebx = fourcc("Genu"), .ecx = fourcc("ntel"), .edx = fourcc("ineI")};
  cpuid[{1, 0}] = {.eax = 0x000906e0, .edx = 0x07008179};
  cpuid[{0x80000000, 0}] = {.eax = 0x80000001};
  cpuid[{0x80000001, 0}] = {.edx = 0x20000000};
}

arch::cpuid_result processor::leaf(u32 leaf, u32 subleaf) const {
  auto found = cpuid.find({leaf, subleaf});
  // Falls back on subleaf 0 only if the leaf has no subleaf 1. Asking for leaf 1, subleaf 5 thus
  // gives subleaf 0, but a leaf with subleaves 0 and 1 gives zeros for 2.
  if (found == cpuid.end() && !cpuid.contains({leaf, 1})) found = cpuid.find({leaf, 0});
  return found != cpuid.end() ? found->second : arch::cpuid_result{};
}

void processor::add_rdrand() { cpuid[{1, 0}].ecx |= bit(30); }

void processor::add_five_levels() {
  // The constructor reports 1 as the highest basic leaf, so code that checks the limit first would
  // never ask for leaf 7.
  cpuid[{0, 0}].eax = 7;
  cpuid[{7, 0}].ecx |= bit(16);
}

processor& cpu() {
  static processor the_processor;
  return the_processor;
}

}  // namespace boot::fake

namespace boot::arch {

using fake::cpu;

cpuid_result cpuid(u32 leaf, u32 subleaf) {
  if ((cpu().changeable_flags & bit(21)) == 0) throw fake::refused("this processor has no CPUID");
  cpu().cpuid_count++;
  // Runs before the lookup, so the hook can still change the answer.
  if (cpu().on_cpuid) cpu().on_cpuid();
  return cpu().leaf(leaf, subleaf);
}

u64 read_msr(u32 msr) { return fake::msr_named(msr); }

void write_msr(u32 msr, u64 value) {
  // Comes before the store, so a write that the platform refuses leaves the register as it was.
  if (cpu().platform != nullptr) cpu().platform->wrmsr(msr);
  fake::msr_named(msr) = value;
  if (cpu().after_msr_write) cpu().after_msr_write(msr, value);
}

u8 in8(u16 port) {
  if (fake::uart* serial = fake::uart_at(port)) return serial->read(port % fake::UART_REGISTERS);
  return cpu().read_port ? cpu().read_port(port) : 0xff;
}

void out8(u8 value, u16 port) { fake::write_to_port(port, value); }
void out16(u16 value, u16 port) { fake::write_to_port(port, value); }

uintptr_t read_cr0() { return cpu().cr0; }
void write_cr0(uintptr_t value) { cpu().cr0 = value; }
uintptr_t read_flags() { return cpu().flags; }
// The masked XOR flips just the differing bits that may change. With bit 21 fixed, writing
// 0x200002 over 0x2 leaves 0x2, which is how a probe finds that CPUID is missing.
void write_flags(uintptr_t value) { cpu().flags ^= (cpu().flags ^ value) & cpu().changeable_flags; }

fpu_words reset_fpu() {
  if ((cpu().cr0 & 0xc) != 0) throw fake::refused("FNINIT with CR0.EM or CR0.TS set");
  // Without an FPU nothing stores the two words, so they stay all ones.
  return cpu().has_fpu ? fpu_words{0, 0x037f} : fpu_words{0xffff, 0xffff};
}

void copy_forward(void* dst, const void* src, size_t n) {
  // Refuses only a destination inside the source and above its start: copying 0x1000 bytes from
  // 0x1000 to 0x1800 fails, to 0x2000 or to 0x800 passes.
  if (address_of(dst) > address_of(src) && address_of(dst) - address_of(src) < n)
    throw fake::refused("a forward copy would overwrite its own source");
  if (n != 0) std::memmove(dst, src, n);
}

void pause() { cpu().pauses++; }
void halt_forever() { throw fake::halted{}; }
u8 read_far_byte(uintptr_t base, u16 offset) { return *fake::physical(base + offset); }

u64 read_cr2() { return cpu().cr2; }
u64 read_cr3() { return cpu().cr3; }
void write_cr3(u64 value) {
  cpu().cr3 = value;
  if (cpu().after_cr3_write) cpu().after_cr3_write();
}
u64 read_cr4() { return cpu().cr4; }
void write_cr4(u64 value) { cpu().cr4 = value; }
void load_gdt(const desc_ptr& table) { cpu().gdt = table; }
void load_idt(const desc_ptr& table) { cpu().idt = table; }

bool rdrand(u64& value) {
  if ((cpu().cpuid[{1, 0}].ecx & bit(30)) == 0) throw fake::refused("this processor has no RDRAND");
  // Failures are used up before any number is taken, and a failed call leaves the caller's value
  // untouched.
  if (cpu().rdrand_failures != 0) {
    cpu().rdrand_failures--;
    return false;
  }
  if (cpu().random_numbers.empty()) return false;
  value = cpu().random_numbers.front();
  cpu().random_numbers.pop_front();
  return true;
}

u64 rdtsc() {
  if ((cpu().cpuid[{1, 0}].edx & bit(4)) == 0) throw fake::refused("this processor has no RDTSC");
  return cpu().time_stamp;
}

void flush_page_from_cache(u64 page) {
  if (cpu().on_cache_flush) cpu().on_cache_flush(page);
}

void touch(u64 address) {
  if (cpu().on_touch) cpu().on_touch(address);
}

// Unlike the far-byte read, this never falls back on a host pointer: at() throws beyond the block.
u8* low_memory(u32 address) { return &cpu().low_memory.at(address); }

void call_trampoline(u64 copy, u64 new_top_table) {
  if (copy >= 4 * GIB || new_top_table >= 4 * GIB)
    throw fake::refused("32-bit code cannot reach above 4 GiB");
  // The copy must hold a far jump relocated to its own address: for a copy at 0x9000, the jump at
  // 0x905f has to target 0x901d with selector 0x10.
  const u8* far_jump = fake::physical(copy + 0x5f);
  if (far_jump[0] != 0xea || load<u32>(far_jump + 1) != copy + 0x1d || load<u16>(far_jump + 5) != 0x10)
    throw fake::refused("the trampoline would not come back");
  cpu().cr3 = new_top_table;
  // Toggles the five-level paging bit, so the same call serves both directions.
  cpu().cr4 ^= bit(12);
  if (cpu().on_trampoline) cpu().on_trampoline(copy);
}

}  // namespace boot::arch
