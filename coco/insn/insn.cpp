// The decoder's steps, in the order of an instruction's parts.
#include "coco/insn/insn.h"

namespace boot {
namespace {

using namespace inat;

// UD2 and three letters, which ask a hypervisor to emulate the instruction that follows.
constexpr int EMULATE_PREFIX_SIZE = 5;
constexpr insn_byte_t EMULATE_PREFIXES[][EMULATE_PREFIX_SIZE] = {
    {0x0f, 0x0b, 'x', 'e', 'n'},
    {0x0f, 0x0b, 'q', 'z', 'r'},
};

constexpr unsigned PREFIX_SLOTS = 4;
constexpr unsigned LAST_PREFIX_SLOT = PREFIX_SLOTS - 1;

constexpr u8 REX2_SIZE = 2;
constexpr u8 REX_W = 0x08;  // in REX, and in the second byte of REX2
constexpr u8 REX2_M0 = 0x80;

constexpr u8 VEX2_SIZE = 2;
constexpr u8 VEX3_SIZE = 3;
constexpr u8 EVEX_SIZE = 4;
constexpr u8 VEX3_MAP = 0x1f;  // in byte 1
constexpr u8 EVEX_MAP = 0x07;
constexpr u8 VEX_W = 0x80;  // in byte 2
constexpr u8 VEX_PP = 0x03;
constexpr unsigned PP_66 = 1;

enum modrm_mod : unsigned { MOD_INDIRECT, MOD_DISP8, MOD_DISP_FULL, MOD_REGISTER };
constexpr unsigned RM_SIB = 4;
constexpr unsigned RM_NO_BASE = 5;  // with MOD_INDIRECT; the base field of SIB says it the same way
constexpr unsigned RM16_NO_BASE = 6;

constexpr unsigned mod_of(insn_byte_t modrm) { return modrm >> 6; }
constexpr unsigned rm_of(insn_byte_t modrm) { return modrm & 7; }
constexpr unsigned base_of(insn_byte_t sib) { return sib & 7; }

inat_prefix kind_of(insn_byte_t byte) { return prefix_kind.of(inat_get_opcode_attribute(byte)); }

bool has_bytes(const insn& in, int count) { return in.end_kaddr - in.next_byte >= count; }

// Appends the next bytes to `part`; false, and nothing is taken, when the buffer ends first.
[[nodiscard]] bool take(insn& in, insn_field& part, int count) {
  if (!has_bytes(in, count)) return false;
  while (count-- > 0) part.bytes[part.nbytes++] = *in.next_byte++;
  return true;
}

// Makes `part` a number of 0, 1, 2 or 4 bytes.
[[nodiscard]] bool take_unsigned(insn& in, insn_field& part, int size) {
  part.value = 0;
  part.nbytes = 0;
  return take(in, part, size);
}

[[nodiscard]] bool take_signed(insn& in, insn_field& part, int size) {
  if (!take_unsigned(in, part, size)) return false;
  if (size == 1) part.value = static_cast<i8>(part.value);  // NOLINT(bugprone-signed-char-misuse)
  if (size == 2) part.value = static_cast<i16>(part.value);
  return true;
}

bool starts_with(const insn& in, const insn_byte_t (&sequence)[EMULATE_PREFIX_SIZE]) {
  if (!has_bytes(in, EMULATE_PREFIX_SIZE)) return false;
  for (int i = 0; i < EMULATE_PREFIX_SIZE; i++)
    if (in.next_byte[i] != sequence[i]) return false;
  return true;
}

void skip_emulate_prefix(insn& in) {
  for (const auto& prefix : EMULATE_PREFIXES) {
    if (!starts_with(in, prefix)) continue;
    in.emulate_prefix_size = EMULATE_PREFIX_SIZE;
    in.next_byte += EMULATE_PREFIX_SIZE;
    return;
  }
}

// The slot that holds `prefix`, or else the first free one, or else PREFIX_SLOTS.
unsigned slot_for(const insn_field& prefixes, insn_byte_t prefix) {
  unsigned slot = 0;
  while (slot < PREFIX_SLOTS && prefixes.bytes[slot] != 0 && prefixes.bytes[slot] != prefix) slot++;
  return slot;
}

// When all slots are in use, the prefix that has to make room moves to where `last` was.
void record_last_prefix(insn_field& prefixes, insn_byte_t last) {
  const insn_byte_t displaced = prefixes.bytes[LAST_PREFIX_SLOT];
  if (displaced != 0) prefixes.bytes[slot_for(prefixes, last)] = displaced;
  prefixes.bytes[LAST_PREFIX_SLOT] = last;
}

// Succeeds only with a further byte in the buffer. A fifth distinct prefix is left to be the opcode.
[[nodiscard]] bool take_legacy_prefixes(insn& in) {
  insn_byte_t last = 0;
  for (;; in.next_byte++, in.prefixes.nbytes++) {
    if (!has_bytes(in, 1)) return false;
    const insn_byte_t byte = *in.next_byte;
    const inat_prefix kind = kind_of(byte);
    const unsigned slot = slot_for(in.prefixes, byte);
    if (kind == inat_prefix::NONE || kind > inat_prefix::ADDRESS_SIZE || slot == PREFIX_SLOTS) break;

    in.prefixes.bytes[slot] = last = byte;
    if (kind == inat_prefix::OPERAND_SIZE) in.opnd_bytes = 2;
    if (kind == inat_prefix::ADDRESS_SIZE) in.addr_bytes = in.x86_64 ? 4 : 2;
  }
  if (last != 0) record_last_prefix(in.prefixes, last);
  return true;
}

[[nodiscard]] bool take_rex_prefix(insn& in) {
  const inat_prefix kind = kind_of(*in.next_byte);
  if (!in.x86_64 || (kind != inat_prefix::REX && kind != inat_prefix::REX2)) return true;

  const int size = kind == inat_prefix::REX2 ? REX2_SIZE : 1;
  if (!take_unsigned(in, in.rex_prefix, size)) return false;
  if (in.rex_prefix.bytes[size - 1] & REX_W) in.opnd_bytes = 8;
  return true;
}

int vex_size(inat_prefix kind) {
  switch (kind) {
    case inat_prefix::VEX2: return VEX2_SIZE;
    case inat_prefix::VEX3: return VEX3_SIZE;
    case inat_prefix::EVEX: return EVEX_SIZE;
    default: return 0;
  }
}

[[nodiscard]] bool take_vex_prefix(insn& in) {
  if (!has_bytes(in, 1)) return false;
  const int size = vex_size(kind_of(in.next_byte[0]));
  if (size == 0) return true;
  if (!has_bytes(in, 2)) return false;
  // 32-bit code shares these bytes with LES, LDS and BOUND, whose operand is always in memory.
  if (!in.x86_64 && mod_of(in.next_byte[1]) != MOD_REGISTER) return true;

  insn_field& vex = in.vex_prefix;
  if (!take_unsigned(in, vex, size)) return false;
  if (size == VEX2_SIZE) vex.bytes[2] = vex.bytes[1] & ~VEX_W;
  if (in.x86_64 && (vex.bytes[2] & VEX_W)) in.opnd_bytes = 8;
  return true;
}

bool has_rex2(const insn& in) { return in.rex_prefix.nbytes == REX2_SIZE; }
bool has_vex(const insn& in) { return in.vex_prefix.nbytes != 0; }

unsigned last_prefix_id(const insn& in) {
  if (has_vex(in)) return in.vex_prefix.bytes[2] & VEX_PP;
  const auto kind = static_cast<unsigned>(kind_of(in.prefixes.bytes[LAST_PREFIX_SLOT]));
  return kind < INAT_LAST_PREFIX_IDS ? kind : 0;
}

unsigned vex_map(const insn_field& vex) {
  if (vex.nbytes == VEX2_SIZE) return INAT_MAP_0F;
  return vex.bytes[1] & (vex.nbytes == EVEX_SIZE ? EVEX_MAP : VEX3_MAP);
}

int refuse_encoding(insn& in) {
  in.attr = 0;
  return -ERR_INVALID;
}

int look_up_vex_opcode(insn& in) {
  const insn_field& vex = in.vex_prefix;
  const unsigned pp = last_prefix_id(in);
  in.attr = inat_get_avx_attribute(in.opcode.bytes[0], vex_map(vex), pp);
  if ((in.attr & evex_scalable) && !(vex.bytes[2] & VEX_W) && pp == PP_66) in.opnd_bytes = 2;

  if ((in.attr & evex_only) && vex.nbytes != EVEX_SIZE) return refuse_encoding(in);
  // A group's members answer for themselves, once the ModRM byte is known.
  return (in.attr & vex_ok) || group_id.of(in.attr) != 0 ? 0 : refuse_encoding(in);
}

int look_up_rex2_opcode(insn& in) {
  const insn_byte_t opcode = in.opcode.bytes[0];
  in.attr = in.rex_prefix.bytes[1] & REX2_M0
                ? inat_get_escape_attribute(opcode, last_prefix_id(in), escape_id.is(INAT_MAP_0F))
                : inat_get_opcode_attribute(opcode);
  return 0;
}

int follow_escapes(insn& in) {
  in.attr = inat_get_opcode_attribute(in.opcode.bytes[0]);
  while (escape_id.of(in.attr) != 0) {
    if (!take(in, in.opcode, 1)) return -ERR_NO_DATA;
    in.attr = inat_get_escape_attribute(in.opcode.bytes[in.opcode.nbytes - 1], last_prefix_id(in), in.attr);
  }
  return in.attr & (vex_only | evex_only) ? refuse_encoding(in) : 0;
}

bool addresses_memory(const insn& in) {
  return in.modrm.nbytes != 0 && mod_of(in.modrm.value) != MOD_REGISTER;
}

int displacement_size(const insn& in) {
  if (!addresses_memory(in)) return 0;
  const unsigned mod = mod_of(in.modrm.value);
  const unsigned rm = rm_of(in.modrm.value);
  if (mod == MOD_DISP8) return 1;
  if (in.addr_bytes == 2) return mod == MOD_DISP_FULL || rm == RM16_NO_BASE ? 2 : 0;
  return mod == MOD_DISP_FULL || rm == RM_NO_BASE || base_of(in.sib.value) == RM_NO_BASE ? 4 : 0;
}

// An immediate or a memory offset of 2, 4 or 8 bytes.
[[nodiscard]] bool take_wide(insn& in, int size) {
  if (size == 2 || size == 4) return take_signed(in, in.immediate1, size);
  return size == 8 && take_signed(in, in.immediate1, 4) && take_signed(in, in.immediate2, 4);
}

[[nodiscard]] bool take_memory_offset(insn& in) {
  in.moffset2.got = take_wide(in, in.addr_bytes);
  return in.moffset2.got;
}

[[nodiscard]] bool take_first_immediate(insn& in) {
  switch (imm_kind.of(in.attr)) {
    case inat_immediate::NONE: break;
    case inat_immediate::BYTE: return take_signed(in, in.immediate, 1);
    case inat_immediate::WORD: return take_wide(in, 2);
    case inat_immediate::DWORD: return take_wide(in, 4);
    case inat_immediate::QWORD: return take_wide(in, 8);
    case inat_immediate::WORD_OR_DWORD: return take_wide(in, min<int>(in.opnd_bytes, 4));
    case inat_immediate::FAR_POINTER:
      in.immediate2.got =
          in.opnd_bytes != 8 && take_wide(in, in.opnd_bytes) && take_unsigned(in, in.immediate2, 2);
      return in.immediate2.got;
    case inat_immediate::OPERAND_SIZED:
      in.immediate2.got = take_wide(in, in.opnd_bytes);
      return in.immediate2.got;
  }
  return true;
}

[[nodiscard]] bool take_immediates(insn& in) {
  if (in.attr & has_moffset) return take_memory_offset(in);
  return take_first_immediate(in) && (!(in.attr & imm8_second) || take_signed(in, in.immediate2, 1));
}

}  // namespace

void insn_init(insn& in, const void* kaddr, int buf_len, insn_mode m) {
  in = {};
  in.x86_64 = m == INSN_MODE_64 || m == INSN_MODE_KERN;
  in.opnd_bytes = 4;
  in.addr_bytes = in.x86_64 ? 8 : 4;
  in.kaddr = in.next_byte = static_cast<const insn_byte_t*>(kaddr);
  in.end_kaddr = in.kaddr + min(max(buf_len, 0), MAX_INSN_SIZE);
}

int insn_get_prefixes(insn& in) {
  if (in.prefixes.got) return 0;
  skip_emulate_prefix(in);
  if (!take_legacy_prefixes(in) || !take_rex_prefix(in)) return -ERR_NO_DATA;
  in.rex_prefix.got = 1;
  if (!has_rex2(in) && !take_vex_prefix(in)) return -ERR_NO_DATA;
  in.vex_prefix.got = 1;
  in.prefixes.got = 1;
  return 0;
}

int insn_get_opcode(insn& in) {
  if (in.opcode.got) return 0;
  if (int error = insn_get_prefixes(in)) return error;
  if (!take_unsigned(in, in.opcode, 1)) return -ERR_NO_DATA;
  const int error = has_vex(in)    ? look_up_vex_opcode(in)
                    : has_rex2(in) ? look_up_rex2_opcode(in)
                                   : follow_escapes(in);
  in.opcode.got = error == 0;
  return error;
}

int insn_get_modrm(insn& in) {
  if (in.modrm.got) return 0;
  if (int error = insn_get_opcode(in)) return error;
  if (in.attr & has_modrm) {
    if (!take_unsigned(in, in.modrm, 1)) return -ERR_NO_DATA;
    if (group_id.of(in.attr) != 0) {
      in.attr = inat_get_group_attribute(in.modrm.value, last_prefix_id(in), in.attr);
      if (has_vex(in) && !(in.attr & vex_ok)) return refuse_encoding(in);
    }
  }
  if (in.x86_64 && (in.attr & force_opnd64)) in.opnd_bytes = 8;
  in.modrm.got = 1;
  return 0;
}

int insn_get_sib(insn& in) {
  if (in.sib.got) return 0;
  if (int error = insn_get_modrm(in)) return error;
  const bool present = addresses_memory(in) && in.addr_bytes != 2 && rm_of(in.modrm.value) == RM_SIB;
  if (present && !take_unsigned(in, in.sib, 1)) return -ERR_NO_DATA;
  in.sib.got = 1;
  return 0;
}

int insn_get_displacement(insn& in) {
  if (in.displacement.got) return 0;
  if (int error = insn_get_sib(in)) return error;
  if (!take_signed(in, in.displacement, displacement_size(in))) return -ERR_NO_DATA;
  in.displacement.got = 1;
  return 0;
}

int insn_get_immediate(insn& in) {
  if (in.immediate.got) return 0;
  if (int error = insn_get_displacement(in)) return error;
  if (!take_immediates(in)) return -ERR_NO_DATA;
  in.immediate.got = 1;
  return 0;
}

int insn_decode(insn& in, const void* kaddr, int buf_len, insn_mode m) {
  insn_init(in, kaddr, buf_len, m);
  if (int error = insn_get_immediate(in)) return error;
  in.length = in.next_byte - in.kaddr;
  return 0;
}

bool insn_has_rep_prefix(insn& in) {
  // Should the bytes run out, the prefixes before that point still count.
  static_cast<void>(insn_get_prefixes(in));
  for (insn_byte_t prefix : in.prefixes.bytes) {
    const inat_prefix kind = kind_of(prefix);
    if (kind == inat_prefix::REP || kind == inat_prefix::REPNE) return true;
  }
  return false;
}

}  // namespace boot
