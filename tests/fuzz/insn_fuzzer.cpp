// Any bytes as an instruction, in either mode.
#include <vector>

#include "coco/insn/insn.h"
#include "tests/fuzz/fuzz.h"

namespace boot::test {
namespace {

// These parts serve twice: same() compares them, and fuzz() adds up their nbytes. The emulate
// prefix is not among them, so the sum starts from its size.
constexpr insn_field insn::*PARTS[] = {&insn::prefixes,     &insn::rex_prefix, &insn::vex_prefix,
                                       &insn::opcode,       &insn::modrm,      &insn::sib,
                                       &insn::displacement, &insn::immediate1, &insn::immediate2};

// The copy has just that size, so that the sanitizer sees a read behind it.
int decode_start(insn& in, const std::vector<u8>& code, int size, insn_mode mode) {
  const std::vector<u8> start(code.begin(), code.begin() + size);
  return insn_decode(in, start.data(), size, mode);
}

bool same(const insn& a, const insn& b) {
  for (auto part : PARTS)
    if ((a.*part).value != (b.*part).value || (a.*part).nbytes != (b.*part).nbytes) return false;
  return a.attr == b.attr && a.opnd_bytes == b.opnd_bytes && a.addr_bytes == b.addr_bytes;
}

}  // namespace

void fuzz(FuzzedDataProvider& input) {
  inat_init_tables();
  const insn_mode mode = input.PickValueInArray({INSN_MODE_32, INSN_MODE_64});
  // ConsumeBytes returns fewer bytes once the input runs out, so the code may end inside an
  // instruction or be empty. With all of them there, at least five bytes lie behind the longest
  // instruction.
  const std::vector<u8> code = input.ConsumeBytes<u8>(MAX_INSN_SIZE + 5);

  insn stepped;
  insn_init(stepped, code.data(), code.size(), mode);
  bool stepped_well = true;
  // Steps may repeat or come out of order, and &= does not stop at a failure, so later steps also
  // run on an instruction that has already failed.
  for (int i = 0; i < 4; i++) {
    const auto step = input.PickValueInArray({insn_get_prefixes, insn_get_opcode, insn_get_modrm,
                                              insn_get_sib, insn_get_displacement, insn_get_immediate});
    stepped_well &= step(stepped) == 0;
  }
  // If all four picks were insn_get_prefixes, this call still has to bring in the opcode and what
  // follows it, since same() compares those parts too.
  stepped_well &= insn_get_immediate(stepped) == 0;

  insn whole;
  const int status = insn_decode(whole, code.data(), code.size(), mode);
  require(stepped_well == (status == 0), "the steps fail where the whole does");
  // Two refusals are expected: the bytes ran out, or the opcode has no attributes.
  if (status == -ERR_NO_DATA || (status == -ERR_INVALID && whole.attr == 0)) return;
  require(status == 0, "there is no other failure");
  require(same(stepped, whole), "the order of the steps does not matter");

  int length = whole.emulate_prefix_size;
  for (auto part : PARTS) length += (whole.*part).nbytes;
  require(whole.length == length && length >= 1 && length <= MAX_INSN_SIZE, "the parts make up the length");

  insn cut;
  require(decode_start(cut, code, length, mode) == 0 && same(cut, whole),
          "the bytes behind it do not matter");
  // A one-byte instruction is cut to nothing here, so a size of 0 must give -ERR_NO_DATA as well.
  require(decode_start(cut, code, length - 1, mode) == -ERR_NO_DATA, "its last byte is needed");
}

}  // namespace boot::test
