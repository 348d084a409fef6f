// The decoder against Zydis, over every opcode of every map that Zydis knows, in 32-bit and 64-bit code.
#include <Zydis/Zydis.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <optional>
#include <set>

#include "tests/host/insn/decoding.h"

namespace boot {
namespace {

using host::bytes;
using testing::IsEmpty;
using testing::UnorderedElementsAreArray;
using reference = ZydisDecodedInstruction;

class OpcodeSpace : public test::with_tables, public testing::WithParamInterface<insn_mode> {
 protected:
  OpcodeSpace() {
    ZydisDecoderInit(&zydis_, long_mode() ? ZYDIS_MACHINE_MODE_LONG_64 : ZYDIS_MACHINE_MODE_LEGACY_32,
                     long_mode() ? ZYDIS_STACK_WIDTH_64 : ZYDIS_STACK_WIDTH_32);
  }

  static bool long_mode() { return GetParam() == INSN_MODE_64; }

  [[nodiscard]] std::optional<reference> ask_zydis(const bytes& code) const {
    reference theirs;
    if (ZYAN_FAILED(ZydisDecoderDecodeInstruction(&zydis_, nullptr, code.data(), code.size(), &theirs)))
      return {};
    // The vector instructions of Intel's coprocessor cards are not in the opcode maps.
    const auto extension = theirs.meta.isa_ext;
    if (extension == ZYDIS_ISA_EXT_KNC || extension == ZYDIS_ISA_EXT_KNCE || extension == ZYDIS_ISA_EXT_KNCV)
      return {};
    return theirs;
  }

  void compare(const bytes& code);
  [[nodiscard]] bool exists(const std::vector<bytes>& starts, u8 opcode) const;

  std::set<std::string> differences_;
  size_t compared_ = 0;

 private:
  ZydisDecoder zydis_;
};

std::string name_of(const testing::TestParamInfo<insn_mode>& mode) {
  return mode.param == INSN_MODE_64 ? "In64Bits" : "In32Bits";
}

INSTANTIATE_TEST_SUITE_P(, OpcodeSpace, testing::Values(INSN_MODE_32, INSN_MODE_64), name_of);

// The bytes after ModRM differ from each other, and are negative so that a missing sign shows. The first is
// also a SIB byte without a base, and a 3DNow! opcode.
bytes complete(bytes start, u8 opcode, u8 modrm) {
  start.insert(start.end(), {opcode, modrm, 0xa5, 0x96, 0x97, 0x9a, 0x9e, 0xa0, 0xa4, 0xa6, 0xa7, 0xaa});
  return start;
}

// Every value of ModRM.reg, with a register, with each size of displacement, and with SIB.
const bytes MODRM_SAMPLES = [] {
  bytes samples;
  for (u8 reg = 0; reg < 8; reg++)
    for (u8 form : {0xc0, 0xc1, 0x04, 0x46, 0x83}) samples.push_back(form | reg << 3);
  return samples;
}();

const bytes ESCAPES[] = {{}, {0x0f}, {0x0f, 0x38}, {0x0f, 0x3a}};
const bytes LAST_PREFIXES[] = {{}, {0x66}, {0xf3}, {0xf2}};

bytes joined(bytes first, const bytes& second) {
  host::append(first, second);
  return first;
}

std::vector<bytes> vex_prefixes(u8 map, u8 pp) {
  std::vector<bytes> prefixes;
  for (u8 length : {0x00, 0x04}) {
    if (map == 1) prefixes.push_back({0xc5, u8(0xf8 | length | pp)});
    // The second value names a register in vvvv, for the instructions whose operands must all differ.
    for (u8 w_vvvv : {0x78, 0x48, 0xf8, 0xc8})
      prefixes.push_back({0xc4, u8(0xe0 | map), u8(w_vvvv | length | pp)});
  }
  return prefixes;
}

std::vector<bytes> evex_prefixes(u8 map, u8 pp) {
  std::vector<bytes> prefixes;
  for (u8 w : {0x00, 0x80})
    for (u8 length_and_mask : {0x08, 0x48, 0x49})
      prefixes.push_back({0x62, u8(0xf0 | map), u8(w | 0x7c | pp), length_and_mask});
  return prefixes;
}

constexpr char CONTROL_REGISTER_MOVE[] = "ModRM.mod counts in moves with CRn and DRn too";
constexpr char TWO_IMMEDIATES[] = "EXTRQ and INSERTQ with immediates are refused";
constexpr char HIDDEN_PREFIX[] = "only the last prefix picks a variant";
constexpr char REX_NOT_LAST[] = "a prefix after REX is the opcode";
constexpr char XOP[] = "8F is always POP, never the XOP prefix";

std::string text_of(const bytes& code, size_t length) {
  std::string text;
  for (size_t i = 0; i < length; i++) text += host::hex(code[i]) + " ";
  return text;
}

// The rule of the decoder that explains a difference, or else the instruction.
std::string explain(const bytes& code, const test::decoded& ours, const reference& theirs) {
  const bool map_0f =
      theirs.encoding == ZYDIS_INSTRUCTION_ENCODING_LEGACY && theirs.opcode_map == ZYDIS_OPCODE_MAP_0F;
  if (map_0f && theirs.opcode >= 0x20 && theirs.opcode <= 0x23) return CONTROL_REGISTER_MOVE;
  if (map_0f && theirs.opcode == 0x78 && ours.status == -ERR_INVALID) return TWO_IMMEDIATES;
  if (theirs.encoding == ZYDIS_INSTRUCTION_ENCODING_XOP) return XOP;
  if (ours.rex_prefix.nbytes != 0 && inat::prefix_kind.of(ours.attr) != inat_prefix::NONE)
    return REX_NOT_LAST;
  if (code[0] == 0xf3 && ours.prefixes.bytes[3] != 0xf3) return HIDDEN_PREFIX;
  return text_of(code, theirs.length) + ZydisMnemonicGetString(theirs.mnemonic);
}

bool agree(const test::decoded& ours, const reference& theirs) {
  const bool has_modrm = theirs.attributes & ZYDIS_ATTRIB_HAS_MODRM;
  return ours.status == 0 && ours.length == theirs.length && ours.modrm.nbytes == has_modrm &&
         (!has_modrm || ours.displacement.value == theirs.raw.disp.value);
}

void OpcodeSpace::compare(const bytes& code) {
  const auto theirs = ask_zydis(code);
  if (!theirs) return;
  compared_++;
  const auto ours = test::decode(code, GetParam());
  if (!agree(ours, *theirs)) differences_.insert(explain(code, ours, *theirs));
}

TEST_P(OpcodeSpace, LegacyLengthsAgree) {
  std::vector<bytes> prefixes = {
      {}, {0x66}, {0xf3}, {0xf2}, {0x67}, {0xf0}, {0x66, 0xf2}, {0xf3, 0x2e}, {0x2e, 0x67, 0x66}};
  if (long_mode()) prefixes.insert(prefixes.end(), {{0x41}, {0x48}, {0x66, 0x48}, {0xf3, 0x48}});
  for (const bytes& prefix : prefixes)
    for (const bytes& escape : ESCAPES)
      for (unsigned opcode = 0; opcode < 256; opcode++)
        for (u8 modrm : MODRM_SAMPLES) compare(complete(joined(prefix, escape), opcode, modrm));
  for (unsigned opcode = 0; opcode < 256; opcode++)
    for (unsigned modrm = 0; modrm < 256; modrm++)
      for (const bytes& escape : ESCAPES) compare(complete(escape, opcode, modrm));
  compare(complete({0x8f, 0xe8, 0x78}, 0xc0, 0xc0));

  std::vector<std::string> rules = {CONTROL_REGISTER_MOVE, TWO_IMMEDIATES, HIDDEN_PREFIX, XOP};
  if (long_mode()) rules.emplace_back(REX_NOT_LAST);
  EXPECT_THAT(differences_, UnorderedElementsAreArray(rules));
  EXPECT_GT(compared_, 200'000);
}

TEST_P(OpcodeSpace, EveryWayToAddressMemoryAgrees) {
  for (const bytes& prefix : {bytes{}, bytes{0x67}})
    for (unsigned modrm = 0; modrm < 256; modrm++)
      for (unsigned sib = 0; sib < 256; sib++) compare(complete(joined(prefix, {0x69}), modrm, sib));
  EXPECT_THAT(differences_, IsEmpty());
  EXPECT_EQ(compared_, 2 * 256 * 256);
}

TEST_P(OpcodeSpace, VexAndEvexLengthsAgree) {
  for (u8 map : {1, 2, 3, 5, 6})
    for (u8 pp = 0; pp < 4; pp++)
      for (const auto& prefixes : {vex_prefixes(map, pp), evex_prefixes(map, pp)})
        for (const bytes& prefix : prefixes)
          for (unsigned opcode = 0; opcode < 256; opcode++)
            for (u8 modrm : MODRM_SAMPLES) compare(complete(prefix, opcode, modrm));
  EXPECT_THAT(differences_, IsEmpty());
  EXPECT_GT(compared_, 100'000);
}

bool OpcodeSpace::exists(const std::vector<bytes>& starts, u8 opcode) const {
  for (const bytes& start : starts)
    for (u8 modrm : MODRM_SAMPLES)
      if (ask_zydis(complete(start, opcode, modrm))) return true;
  return false;
}

// Opcodes whose encodings Zydis cannot vouch for. The assembled statements cover those that are newer than
// it.
bool is_exempt(u8 map, u8 opcode) {
  const struct {
    u8 map, first, last;
  } ranges[] = {
      {1, 0x78, 0x78},  // see TWO_IMMEDIATES
      {2, 0x50, 0x51}, {2, 0x5c, 0x5c}, {2, 0x6c, 0x6c}, {2, 0x72, 0x72}, {2, 0xb0, 0xb1}, {2, 0xb4, 0xb5},
      {2, 0xcb, 0xcd}, {2, 0xd2, 0xd3}, {2, 0xda, 0xda}, {2, 0xe0, 0xef}, {3, 0xde, 0xde},
  };
  return std::ranges::any_of(
      ranges, [=](auto range) { return map == range.map && opcode >= range.first && opcode <= range.last; });
}

// The lengths say nothing of encodings that the tables allow and should not. Some exist only in 64-bit code.
using Encodings = OpcodeSpace;
INSTANTIATE_TEST_SUITE_P(, Encodings, testing::Values(INSN_MODE_64), name_of);

TEST_P(Encodings, OpcodesAreAllowedOnlyThoseThatTheyHave) {
  using namespace inat;
  for (u8 map : {1, 2, 3, 5, 6})
    for (u8 pp = 0; pp < 4; pp++)
      for (unsigned opcode = 0; opcode < 256; opcode++) {
        const insn_attr_t attr = inat_get_avx_attribute(opcode, map, pp);
        if (group_id.of(attr) != 0 || is_exempt(map, opcode)) continue;
        const bool legacy =
            map < count_of(ESCAPES) && exists({joined(LAST_PREFIXES[pp], ESCAPES[map])}, opcode);
        const bool vex = exists(vex_prefixes(map, pp), opcode);
        insn_attr_t expected = vex || exists(evex_prefixes(map, pp), opcode) ? vex_ok : 0;
        if (expected && !legacy) expected |= vex ? vex_only : evex_only;
        EXPECT_EQ(attr & (vex_ok | vex_only | evex_only), expected)
            << "map " << +map << ", pp " << +pp << ", opcode " << host::hex(opcode);
      }
}

}  // namespace
}  // namespace boot
