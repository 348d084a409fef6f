// The attribute word, which tells the decoder what an opcode byte means for the bytes after it.
#pragma once

#include "types.h"

namespace boot {

using insn_byte_t = u8;
using insn_attr_t = u32;

enum class inat_prefix : u8 {
  NONE,
  OPERAND_SIZE,
  REP,
  REPNE,
  LOCK,
  CS,
  DS,
  ES,
  FS,
  GS,
  SS,
  ADDRESS_SIZE,  // the last of the legacy prefixes
  REX,
  VEX2,
  VEX3,
  EVEX,
  REX2,
};

enum class inat_immediate : u8 {
  NONE,
  BYTE,
  WORD,
  DWORD,
  QWORD,
  FAR_POINTER,
  WORD_OR_DWORD,
  OPERAND_SIZED,
};

// A number that takes some bits of the word.
template <typename T>
struct inat_field {
  unsigned shift, width;

  [[nodiscard]] constexpr insn_attr_t mask() const { return low32(bit(width) - 1) << shift; }
  [[nodiscard]] constexpr T of(insn_attr_t attr) const { return static_cast<T>((attr & mask()) >> shift); }
  [[nodiscard]] constexpr insn_attr_t is(T value) const { return static_cast<insn_attr_t>(value) << shift; }
};

namespace inat {

constexpr inat_field<inat_prefix> prefix_kind{0, 5};
constexpr inat_field<unsigned> escape_id{5, 2};  // the opcode map of the next byte
constexpr inat_field<unsigned> group_id{7, 5};   // ModRM.reg picks more attributes from this group
constexpr inat_field<inat_immediate> imm_kind{12, 3};
constexpr insn_attr_t has_modrm = bit(15);
constexpr insn_attr_t force_opnd64 = bit(16);
constexpr insn_attr_t imm8_second = bit(17);
constexpr insn_attr_t has_moffset = bit(18);
constexpr insn_attr_t has_variants = bit(19);  // the tables of the prefixes 66, F3 and F2 hold other forms
constexpr insn_attr_t vex_ok = bit(20);
constexpr insn_attr_t vex_only = bit(21);  // needs a VEX or an EVEX prefix
constexpr insn_attr_t evex_only = bit(22);
constexpr insn_attr_t no_rex2 = bit(23);
constexpr insn_attr_t evex_scalable = bit(25);  // the operand size follows the prefix's pp and W

}  // namespace inat

// A last-prefix id is 0 for none, 1 for 66, 2 for F3 and 3 for F2: the prefix's kind, and also a VEX pp
// field.
constexpr unsigned INAT_LAST_PREFIX_IDS = 4;

constexpr unsigned INAT_MAP_0F = 1;

// The image can hold no addresses, so the lookups find their tables only after this has run in the place
// where the image stays. Until then only the one-byte opcodes have attributes.
void inat_init_tables();

insn_attr_t inat_get_opcode_attribute(insn_byte_t opcode);

// The attributes of the byte that follows the escape whose own are `esc_attr`.
insn_attr_t inat_get_escape_attribute(insn_byte_t opcode, unsigned lpfx_id, insn_attr_t esc_attr);

// `grp_attr` without its group, and with what the group adds for this ModRM byte.
insn_attr_t inat_get_group_attribute(insn_byte_t modrm, unsigned lpfx_id, insn_attr_t grp_attr);

insn_attr_t inat_get_avx_attribute(insn_byte_t opcode, unsigned vex_m, unsigned vex_p);

}  // namespace boot
