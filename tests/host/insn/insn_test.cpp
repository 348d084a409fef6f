// What the decoder leaves in its record, and how it fails.
#include <gmock/gmock.h>

#include "tests/host/insn/decoding.h"

namespace boot {
namespace {

using test::code_from;
using test::decode;
using testing::ElementsAreArray;
using testing::FieldsAre;
using Decoder = test::with_tables;

// A part's value and size.
using part = std::pair<i32, int>;
part part_of(const insn_field& field) { return {field.value, field.nbytes}; }

TEST_F(Decoder, FindsOpcodeSizesAndLength) {
  const struct {
    const char* code;
    insn_mode mode;
    part opcode;
    int opnd_bytes, addr_bytes, length;
  } cases[] = {
      {"0f a2 90", INSN_MODE_64, {0xa20f, 2}, 4, 8, 2},
      {"0f 01 f9 90", INSN_MODE_KERN, {0x010f, 2}, 4, 8, 3},
      {"66 0f 38 00 c0", INSN_MODE_64, {0x00380f, 3}, 2, 8, 5},
      {"f3 67 66 6d", INSN_MODE_64, {0x6d, 1}, 2, 4, 4},
      {"67 67 66 66 6d", INSN_MODE_32, {0x6d, 1}, 2, 2, 5},  // a repeat does not flip a size back
      {"66 48 ed", INSN_MODE_64, {0xed, 1}, 8, 8, 3},
      {"48 ed", INSN_MODE_32, {0x48, 1}, 4, 4, 1},
      {"48 ed", INSN_NUM_MODES, {0x48, 1}, 4, 4, 1},
      {"48 66 ed", INSN_MODE_64, {0x66, 1}, 8, 8, 2},
      {"f0 2e 3e 26 64 90", INSN_MODE_64, {0x64, 1}, 4, 8, 5},
      {"66 f3 0f b8 c0", INSN_MODE_64, {0xb80f, 2}, 2, 8, 5},
      {"f3 66 0f b8 c0", INSN_MODE_64, {0xb80f, 2}, 2, 8, 4},
      {"f0 0f f0 c0", INSN_MODE_64, {0xf00f, 2}, 4, 8, 3},  // a lock prefix picks no variant
      {"66 50", INSN_MODE_64, {0x50, 1}, 8, 8, 2},
      {"ff 10", INSN_MODE_64, {0xff, 1}, 8, 8, 2},
      {"ff 10", INSN_MODE_32, {0xff, 1}, 4, 4, 2},
      {"d5 00 0f a2", INSN_MODE_64, {0x0f, 1}, 4, 8, 3},
      {"d5 00 c5 c0", INSN_MODE_64, {0xc5, 1}, 4, 8, 4},
      {"c5 c0 58 c0", INSN_MODE_32, {0x58, 1}, 4, 4, 4},
      {"c5 00 58 c0", INSN_MODE_32, {0xc5, 1}, 4, 4, 2},
      {"c5 00 58 c0", INSN_MODE_64, {0x58, 1}, 4, 8, 4},
      {"c4 e2 f9 00 c0", INSN_MODE_64, {0x00, 1}, 8, 8, 5},
      {"c4 e2 f9 00 c0", INSN_MODE_32, {0x00, 1}, 4, 4, 5},
      {"62 f4 fd 18 01 c0", INSN_MODE_64, {0x01, 1}, 8, 8, 6},  // W outranks pp
  };
  for (auto [text, mode, opcode, opnd_bytes, addr_bytes, length] : cases) {
    const auto in = decode(code_from(text), mode);
    EXPECT_THAT(std::tuple(in.status, part_of(in.opcode), +in.opnd_bytes, +in.addr_bytes, +in.length),
                FieldsAre(0, opcode, opnd_bytes, addr_bytes, length))
        << text << " in mode " << mode;
  }
}

TEST_F(Decoder, KeepsEachLegacyPrefixOnceAndTheLastOneLast) {
  const struct {
    const char* code;
    u8 slots[4];
    int count;
    bool rep;
  } cases[] = {
      {"6e", {}, 0, false},
      {"f3 6e", {0xf3, 0, 0, 0xf3}, 1, true},
      {"66 f2 66 6e", {0x66, 0xf2, 0, 0x66}, 3, true},
      {"66 67 2e f3 6e", {0x66, 0x67, 0x2e, 0xf3}, 4, true},
      {"66 f3 2e 3e f3 6e", {0x66, 0x3e, 0x2e, 0xf3}, 5, true},
      {"f0 2e 3e 26 f3 6e", {0xf0, 0x2e, 0x3e, 0x26}, 4, false},
  };
  for (auto [text, slots, count, rep] : cases) {
    SCOPED_TRACE(text);
    const auto code = code_from(text);
    insn in;
    insn_init(in, code.data(), code.size(), INSN_MODE_64);
    EXPECT_EQ(insn_has_rep_prefix(in), rep);
    EXPECT_THAT(in.prefixes.bytes, ElementsAreArray(slots));
    EXPECT_EQ(in.prefixes.nbytes, count);
  }
}

TEST_F(Decoder, RecordsRexAndVexPrefixes) {
  const struct {
    const char* code;
    part rex, vex;
  } cases[] = {
      {"4c 90", {0x4c, 1}, {}},
      {"d5 18 90", {0x18d5, 2}, {}},
      {"c5 f9 58 c0", {}, {0x79f9c5, 2}},
      {"c4 e1 79 58 c0", {}, {0x79e1c4, 3}},
      {"62 f1 7c 48 58 c0", {}, {0x487cf162, 4}},
  };
  for (auto [text, rex, vex] : cases) {
    const auto in = decode(code_from(text));
    EXPECT_THAT(std::pair(part_of(in.rex_prefix), part_of(in.vex_prefix)), FieldsAre(rex, vex)) << text;
  }
}

TEST_F(Decoder, SkipsOneWholeEmulatePrefix) {
  const struct {
    const char* code;
    int skipped, opcode, length;
  } cases[] = {
      {"0f 0b 78 65 6e 0f a2", 5, 0xa20f, 7},
      {"0f 0b 71 7a 72 66 ef", 5, 0xef, 7},
      {"0f 0b 78 65 6e 0f 0b 71 7a 72 90", 5, 0x0b0f, 7},
      {"0f 0b 71 7a 73 0f a2", 0, 0x0b0f, 2},
      {"0f 0b 71 7a", 0, 0x0b0f, 2},
  };
  for (auto [text, skipped, opcode, length] : cases) {
    const auto in = decode(code_from(text));
    EXPECT_THAT(std::tuple(in.emulate_prefix_size, in.opcode.value, +in.length),
                FieldsAre(skipped, opcode, length))
        << text;
  }
}

TEST_F(Decoder, ReadsImmediatesWithTheirSigns) {
  const struct {
    const char* code;
    insn_mode mode;
    part first, second;
    bool got_second;
  } cases[] = {
      {"e6 80", INSN_MODE_64, {-0x80, 1}},
      {"c2 00 80", INSN_MODE_64, {-0x8000, 2}},
      {"66 05 fe ff", INSN_MODE_64, {-2, 2}},
      {"48 05 01 02 03 04", INSN_MODE_64, {0x04030201, 4}},
      {"66 b8 fe ff", INSN_MODE_64, {-2, 2}, {}, true},
      {"48 b8 01 02 03 04 05 06 07 08", INSN_MODE_64, {0x04030201, 4}, {0x08070605, 4}, true},
      {"a1 01 02 03 04 05 06 07 08", INSN_MODE_64, {0x04030201, 4}, {0x08070605, 4}, true},
      {"67 a1 01 02 03 04", INSN_MODE_64, {0x04030201, 4}, {}, true},
      {"67 a1 fe ff", INSN_MODE_32, {-2, 2}, {}, true},
      {"ea 01 02 03 04 fe ff", INSN_MODE_32, {0x04030201, 4}, {0xfffe, 2}, true},
      {"66 9a fe ff 08 00", INSN_MODE_32, {-2, 2}, {8, 2}, true},
      {"c8 10 00 ff", INSN_MODE_64, {0x10, 2}, {-1, 1}},
  };
  for (auto [text, mode, first, second, got_second] : cases) {
    const auto in = decode(code_from(text), mode);
    EXPECT_THAT(std::tuple(in.status, part_of(in.immediate1), part_of(in.immediate2), in.immediate2.got != 0),
                FieldsAre(0, first, second, got_second))
        << text;
  }
}

TEST_F(Decoder, RefusesAnEncodingThatTheOpcodeDoesNotHave) {
  for (const char* text : {
           "c4 e2 78 00 c0",     // PSHUFB of MMX under VEX
           "c4 e0 79 58 c0",     // map 0
           "c4 e9 79 58 c0",     // map 9, whose low bits are those of map 1
           "62 f7 7d 08 f8 c0",  // map 7 under 66
           "c4 e3 79 03 c0 00",  // EVEX only
           "c4 e4 78 01 c0",     // map 4 is for EVEX
           "66 0f 3a 00 c0 00",  // VEX only
           "66 0f 3a 03 c0 00",  // EVEX only
           "0f 38 f3 c8",        // a group that is for VEX only
           "c4 e2 78 f3 c0",     // no member of that group
           "c5 f8 71 d0 00",     // a member for MMX
           "c5 f8 01 f9",        // RDTSCP
       }) {
    const auto in = decode(code_from(text));
    EXPECT_EQ(in.status, -22) << text;
    EXPECT_EQ(in.attr, 0) << text;
  }
}

TEST_F(Decoder, RunsOutOfBytesWhereverAnInstructionIsCut) {
  for (const char* text : {"f0 66 48 81 84 24 01 02 03 04 05 06 07 08", "66 0f 3a 0f 40 01 02",
                           "d5 88 ba e0 01", "c5 f9 70 c0 01", "c4 e3 79 0f c0 01", "62 f3 7d 48 03 c0 01",
                           "c8 01 02 03", "a1 01 02 03 04 05 06 07 08", "ea 01 02 03 04 05 06"}) {
    const auto code = code_from(text);
    EXPECT_EQ(decode(code).length, code.size()) << text;
    for (size_t kept = 0; kept < code.size(); kept++)
      EXPECT_EQ(decode(host::bytes(code.begin(), code.begin() + kept)).status, -61)
          << text << " cut to " << kept;
  }
}

TEST_F(Decoder, NeverReadsMoreThanFifteenBytes) {
  host::bytes code(20, 0x66);
  code[15] = 0x90;
  EXPECT_EQ(decode(code).status, -61);
  code[14] = 0x90;
  EXPECT_EQ(decode(code).length, 15);

  insn in;
  EXPECT_EQ(insn_decode(in, &code[14], -1, INSN_MODE_64), -61);
}

TEST_F(Decoder, HasNoFarPointerOfEightBytes) {
  EXPECT_EQ(decode(code_from("48 ea 01 02 03 04 05 06 07 08 09 0a")).status, -61);
}

TEST_F(Decoder, RunsEachStepOnceAndKeepsWhatCameBeforeAFailure) {
  const auto code = code_from("66 81 44 24 f8 01");
  insn in;
  insn_init(in, code.data(), code.size(), INSN_MODE_64);
  EXPECT_EQ(insn_get_sib(in), 0);
  EXPECT_EQ(in.next_byte, &code[4]);
  EXPECT_FALSE(in.displacement.got);
  EXPECT_EQ(insn_get_immediate(in), -61);
  EXPECT_FALSE(in.immediate.got);

  for (auto step : {insn_get_displacement, insn_get_sib, insn_get_modrm, insn_get_opcode, insn_get_prefixes})
    EXPECT_EQ(step(in), 0);
  EXPECT_EQ(in.next_byte, &code[5]);
  EXPECT_THAT(std::tuple(part_of(in.modrm), part_of(in.sib), part_of(in.displacement)),
              FieldsAre(part{0x44, 1}, part{0x24, 1}, part{-8, 1}));
}

}  // namespace
}  // namespace boot
