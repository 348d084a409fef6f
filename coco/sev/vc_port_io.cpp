// Emulating IN, OUT, INS and OUTS through the GHCB page.
#include "coco/sev/vc_port_io.h"

#include "unpacker/memcpy.h"

namespace boot {
namespace {

// The twelve opcodes are three groups of four, with the same meaning of the two low bits.
constexpr u8 OPCODES_STRING = 0x6c;
constexpr u8 OPCODES_IMMEDIATE_PORT = 0xe4;
constexpr u8 OPCODES_PORT_IN_DX = 0xec;
constexpr u8 OPCODE_WIDE = bit(0);
constexpr u8 OPCODE_OUT = bit(1);

// The exit information. Each size has one bit, so a size in bytes can be shifted into place.
constexpr u64 IOIO_IN = bit(0);
constexpr u64 IOIO_STRING = bit(2);
constexpr u64 IOIO_REP = bit(3);
constexpr unsigned IOIO_DATA_BYTES_SHIFT = 4;
constexpr unsigned IOIO_ADDRESS_BYTES_SHIFT = 6;
constexpr u64 IOIO_SEGMENT_DS = 3 << 10;  // ES is 0
constexpr unsigned IOIO_PORT_SHIFT = 16;

struct port_access {
  u16 port;
  u8 data_bytes;
  u8 address_bytes;
  bool in;
  bool string;
  bool rep;

  [[nodiscard]] u64 exit_info() const {
    return u64{port} << IOIO_PORT_SHIFT | data_bytes << IOIO_DATA_BYTES_SHIFT |
           address_bytes << IOIO_ADDRESS_BYTES_SHIFT | (in ? IOIO_IN : 0) | (string ? IOIO_STRING : 0) |
           (rep ? IOIO_REP : 0) | (string && !in ? IOIO_SEGMENT_DS : 0);
  }
};

bool decode_access(es_em_ctxt& ctxt, port_access& access) {
  insn& instruction = ctxt.insn;
  const u8 opcode = instruction.opcode.bytes[0];
  const u8 group = opcode & ~(OPCODE_WIDE | OPCODE_OUT);
  if (group != OPCODES_STRING && group != OPCODES_IMMEDIATE_PORT && group != OPCODES_PORT_IN_DX) return false;
  access.port = group == OPCODES_IMMEDIATE_PORT ? instruction.immediate.bytes[0] : ctxt.regs->dx;
  access.data_bytes = (opcode & OPCODE_WIDE) != 0 ? min<u8>(instruction.opnd_bytes, sizeof(u32)) : 1;
  access.address_bytes = instruction.addr_bytes;
  access.in = (opcode & OPCODE_OUT) == 0;
  access.string = group == OPCODES_STRING;
  access.rep = insn_has_rep_prefix(instruction);
  return true;
}

// The hypervisor gets to see no more of RAX than the device would.
es_result transfer_register(ghcb& page, es_em_ctxt& ctxt, const port_access& access) {
  ghcb_save_area& save = page.save;
  u64& rax = ctxt.regs->ax;
  const u64 mask = bit(8 * access.data_bytes) - 1;
  save.set(save.rax, access.in ? 0 : rax & mask);
  if (const es_result result = sev_es_ghcb_hv_call(&page, &ctxt, EXIT_IOIO, access.exit_info(), 0))
    return result;
  if (!access.in) return ES_OK;
  if (!save.is_valid(save.rax)) return ES_VMM_ERROR;
  const u64 kept = access.data_bytes == sizeof(u32) ? 0 : rax & ~mask;  // writing EAX clears the upper half
  rax = kept | (save.rax & mask);
  return ES_OK;
}

// Moves as many elements as the shared buffer holds. No count or address comes from the hypervisor.
es_result transfer_string(ghcb& page, es_em_ctxt& ctxt, const port_access& access) {
  pt_regs& regs = *ctxt.regs;
  const u64 size = access.data_bytes;
  const u64 count = min<u64>(access.rep ? regs.cx : 1, sizeof page.shared_buffer / size);
  const u64 step = (regs.flags & EFLAGS_DIRECTION) != 0 ? -size : size;
  u64& address = access.in ? regs.di : regs.si;
  const auto in_memory = [&](u64 i) { return pointer_to(address + i * step); };
  const auto in_buffer = [&](u64 i) { return page.shared_buffer + i * size; };

  if (!access.in)
    for (u64 i = 0; i < count; i++) memcpy(in_buffer(i), in_memory(i), size);
  page.save.set(page.save.sw_scratch, address_of(page.shared_buffer));
  if (const es_result result = sev_es_ghcb_hv_call(&page, &ctxt, EXIT_IOIO, access.exit_info(), count))
    return result;
  if (access.in)
    for (u64 i = 0; i < count; i++) memcpy(in_memory(i), in_buffer(i), size);

  address += count * step;
  if (!access.rep) return ES_OK;
  regs.cx -= count;
  return regs.cx == 0 ? ES_OK : ES_RETRY;
}

}  // namespace

es_result emulate_port_io(ghcb& page, es_em_ctxt& ctxt) {
  port_access access;
  if (!decode_access(ctxt, access)) return ES_DECODE_FAILED;
  return access.string ? transfer_string(page, ctxt, access) : transfer_register(page, ctxt, access);
}

}  // namespace boot
