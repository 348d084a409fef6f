// The guest's instructions, through the disassembler.
#include "tests/machine/confidential/guest_instruction.h"

#include <Zydis/Zydis.h>

namespace boot::test {
namespace {

constexpr u32 DIRECTION_FLAG = bit(10);
// The index of RSP in GENERAL_REGISTERS, not the 4 that encodes it; BY_ENCODING turns 4 into 7.
constexpr int STACK_POINTER = 7;

// By the number that encodes each register, RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI, R8 ... R15.
constexpr std::array<size_t, GENERAL_REGISTER_COUNT> BY_ENCODING = {0, 2, 3,  1,  7,  6,  4,  5,
                                                                    8, 9, 10, 11, 12, 13, 14, 15};

// The general register that holds `reg`, or -1.
int general_index(ZydisRegister reg) {
  // Widening first makes BL, BX and EBX all count as RBX, whose encoding 3 becomes index 1. No
  // register at all, or RIP, is of another class and gives -1.
  const ZydisRegister whole = ZydisRegisterGetLargestEnclosing(ZYDIS_MACHINE_MODE_LONG_64, reg);
  if (ZydisRegisterGetClass(whole) != ZYDIS_REGCLASS_GPR64) return -1;
  return static_cast<int>(BY_ENCODING.at(ZydisRegisterGetId(whole)));
}

// The bits of its general register that a write of `reg` changes. A 32-bit write clears the upper half in
// 64-bit mode.
u64 bits_written(ZydisRegister reg, bool wide) {
  switch (ZydisRegisterGetClass(reg)) {
    // AH, CH, DH and BH are bits 8 to 15 of their registers, the other byte registers bits 0 to 7.
    case ZYDIS_REGCLASS_GPR8: return reg >= ZYDIS_REGISTER_AH && reg <= ZYDIS_REGISTER_BH ? 0xff00 : 0xff;
    case ZYDIS_REGCLASS_GPR16: return 0xffff;
    case ZYDIS_REGCLASS_GPR32: return wide ? U64_MAX : 0xffffffff;
    default: return U64_MAX;
  }
}

// The mask takes in conditional writes, so a register that may stay as it was counts as written.
bool writes(const ZydisDecodedOperand& operand) {
  return (operand.actions & ZYDIS_OPERAND_ACTION_MASK_WRITE) != 0;
}

bool reads(const ZydisDecodedOperand& operand) {
  return (operand.actions & ZYDIS_OPERAND_ACTION_MASK_READ) != 0;
}

}  // namespace

std::optional<guest_instruction> guest_instruction::decode(host::byte_span code, u64 address, bool wide) {
  ZydisDecoder decoder;
  // The mode changes what bytes mean: 0x48 is a prefix in 64-bit mode and a whole instruction, DEC
  // EAX, in 32-bit mode.
  ZydisDecoderInit(&decoder, wide ? ZYDIS_MACHINE_MODE_LONG_64 : ZYDIS_MACHINE_MODE_LEGACY_32,
                   wide ? ZYDIS_STACK_WIDTH_64 : ZYDIS_STACK_WIDTH_32);
  ZydisDecodedInstruction decoded;
  std::array<ZydisDecodedOperand, ZYDIS_MAX_OPERAND_COUNT> operands;
  if (ZYAN_FAILED(ZydisDecoderDecodeFull(&decoder, code.data(), code.size(), &decoded, operands.data())))
    return {};

  guest_instruction done;
  done.address = address;
  done.length = decoded.length;
  done.wide_ = wide;
  // 2^64 does not fit in a u64, so the full width has a case of its own; a width of 32 gives
  // 0xffffffff.
  done.address_mask_ = decoded.address_width == 64 ? U64_MAX : bit(decoded.address_width) - 1;
  done.repeats = (decoded.attributes & ZYDIS_ATTRIB_HAS_REP) != 0;
  // Flags left undefined count as written too, since they may come out either way.
  if (decoded.cpu_flags != nullptr)
    done.written_flags = decoded.cpu_flags->modified | decoded.cpu_flags->set_0 | decoded.cpu_flags->set_1 |
                         decoded.cpu_flags->undefined;

  const std::span<const ZydisDecodedOperand> all(operands.data(), decoded.operand_count);
  std::array<bool, GENERAL_REGISTER_COUNT> moved{};
  // Registers go first, because each memory operand below needs to know whether its base was
  // written. The operands include implicit ones, such as the stack pointer of a push.
  for (const ZydisDecodedOperand& operand : all) {
    if (operand.type != ZYDIS_OPERAND_TYPE_REGISTER || !writes(operand)) continue;
    if (const int index = general_index(operand.reg.value); index >= 0) {
      done.written.at(index) |= bits_written(operand.reg.value, wide);
      moved.at(index) = true;
    }
  }
  for (const ZydisDecodedOperand& operand : all) {
    // An address that is only computed, as by LEA, is no access.
    if (operand.type != ZYDIS_OPERAND_TYPE_MEMORY || operand.mem.type != ZYDIS_MEMOP_TYPE_MEM ||
        !(writes(operand) || reads(operand)))
      continue;
    access each{.stores = writes(operand),
                .base = general_index(operand.mem.base),
                .index = general_index(operand.mem.index),
                .from_rip = operand.mem.base == ZYDIS_REGISTER_RIP || operand.mem.base == ZYDIS_REGISTER_EIP,
                .scale = operand.mem.scale,
                .displacement = operand.mem.disp.value,
                .size = operand.size / 8U,
                .fs = operand.mem.segment == ZYDIS_REGISTER_FS,
                .gs = operand.mem.segment == ZYDIS_REGISTER_GS};
    // A push stores where the stack pointer has moved to, which is where it is now, and a pop reads where
    // it moved from; a string instruction touches where its address registers were.
    each.base_moves = each.base >= 0 && moved.at(each.base) && (each.base != STACK_POINTER || !each.stores);
    done.accesses_.push_back(each);
  }
  return done;
}

memory_range guest_instruction::reached(const access& each, const machine_registers& after) const {
  // Sums wrap modulo 2^64, so a negative displacement subtracts as it should.
  u64 at = each.displacement;
  // RIP-relative operands count from the next instruction: 7 bytes at 0x1000 with displacement
  // 0x20 reach 0x1027.
  if (each.from_rip) at += end();
  if (each.base >= 0) {
    u64 base = after.*GENERAL_REGISTERS[each.base].field;
    const bool down = each.base != STACK_POINTER && (after.flags & DIRECTION_FLAG) != 0;
    // Undoes the move. After a 4-byte STOS, RDI at 0x2004 gives 0x2000; with the direction flag
    // set, RDI at 0x1ffc gives 0x2000 as well, as subtracting the wrapped -4 adds 4. For a
    // repeated instruction this is the last element only.
    if (each.base_moves) base -= down ? -each.size : each.size;
    at += base;
  }
  if (each.index >= 0) at += after.*GENERAL_REGISTERS[each.index].field * each.scale;
  // The offset wraps at the address width before a segment base is added: with 32 bits, 0xfffffff0
  // + 0x20 is 0x10.
  at &= address_mask_;
  if (each.fs) at += after.fs_base;
  if (each.gs) at += after.gs_base;
  return {wide_ ? at : low32(at), each.size};
}

std::vector<memory_range> guest_instruction::stores(const machine_registers& after) const {
  std::vector<memory_range> stored;
  for (const access& each : accesses_)
    if (each.stores) stored.push_back(reached(each, after));
  return stored;
}

// Includes the stores; an instruction with two memory operands, such as MOVS, gives two ranges.
std::vector<memory_range> guest_instruction::accesses(const machine_registers& after) const {
  std::vector<memory_range> touched;
  for (const access& each : accesses_) touched.push_back(reached(each, after));
  return touched;
}

}  // namespace boot::test
