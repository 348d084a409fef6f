// The x86 instruction decoder: splits one instruction into its parts and finds its length.
#pragma once

#include "coco/insn/attributes.h"
#include "types.h"

namespace boot {

constexpr int MAX_INSN_SIZE = 15;

using insn_value_t = i32;

struct insn_field {
  union {
    insn_value_t value;
    insn_byte_t bytes[4];
  };
  u8 got;     // the step that fills this part has finished
  u8 nbytes;  // how many bytes of the instruction the part took
};

struct insn {
  insn_field prefixes;    // the distinct legacy prefixes as they first appear; bytes[3] is the last one
  insn_field rex_prefix;  // REX, or both bytes of REX2
  insn_field vex_prefix;  // VEX or EVEX; W, vvvv, L and pp are in bytes[2] in every form
  insn_field opcode;      // with its escape bytes, so the value of 0F A2 is 0xa20f
  insn_field modrm;
  insn_field sib;
  insn_field displacement;
  union {
    insn_field immediate;
    insn_field moffset1;
    insn_field immediate1;
  };
  union {  // the upper half of a 64-bit value, a far pointer's selector or ENTER's level
    insn_field moffset2;
    insn_field immediate2;
  };
  int emulate_prefix_size;
  insn_attr_t attr;
  u8 opnd_bytes;
  u8 addr_bytes;
  u8 length;
  u8 x86_64;
  const insn_byte_t* kaddr;
  const insn_byte_t* end_kaddr;
  const insn_byte_t* next_byte;
};

enum insn_mode : int {
  INSN_MODE_32,
  INSN_MODE_64,
  INSN_MODE_KERN,  // the image's own, which is 64-bit
  INSN_NUM_MODES,
};

// Decodes the instruction at the start of the buffer; inat_init_tables() must have run. Returns 0,
// -ERR_NO_DATA when the bytes run out, or -ERR_INVALID for an encoding that its opcode does not allow.
// An undefined opcode is no error.
[[nodiscard]] int insn_decode(insn& in, const void* kaddr, int buf_len, insn_mode m);

// The steps of insn_decode. After insn_init they may be called in any order: each runs once, and runs
// those before it first. A step that has failed cannot be taken up again.
void insn_init(insn& in, const void* kaddr, int buf_len, insn_mode m);
[[nodiscard]] int insn_get_prefixes(insn& in);
[[nodiscard]] int insn_get_opcode(insn& in);
[[nodiscard]] int insn_get_modrm(insn& in);
[[nodiscard]] int insn_get_sib(insn& in);
[[nodiscard]] int insn_get_displacement(insn& in);
[[nodiscard]] int insn_get_immediate(insn& in);

// Whether F2 or F3 is among the legacy prefixes.
bool insn_has_rep_prefix(insn& in);

}  // namespace boot
