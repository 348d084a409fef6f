// The encodings that are newer than Zydis, as LLVM's assembler writes them: REX2, maps 4 and 7, late VEX
// opcodes.
#include <algorithm>

#include "tests/host/insn/decoding.h"

namespace boot {
namespace {

using Assembled = test::with_tables;

struct statement {
  const char* text;
  u8 first_byte;
  u8 opnd_bytes;
  i32 immediate;
};

constexpr u8 REX2 = 0xd5;
constexpr u8 EVEX = 0x62;
constexpr u8 VEX3 = 0xc4;

// clang-format off
constexpr statement STATEMENTS[] = {
    {"add r16d, eax",                                      REX2, 4},
    {"add qword ptr [r17 + r18 * 4 + 0x1000], 0x12345678", REX2, 8, 0x12345678},
    {"add r16w, 0x1234",                                   0x66, 2, 0x1234},
    {"movabs r31, 0x1122334455667788",                     REX2, 8, 0x55667788},
    {"test byte ptr [r16 + 8], 3",                         REX2, 4, 3},
    {"push r16",                                           REX2, 8},
    {"call qword ptr [r20]",                               REX2, 8},
    {"jmpabs 0x1122334455667788",                          REX2, 4, 0x55667788},
    {"bswap r16d",                                         REX2, 4},
    {"shld r16, rax, 5",                                   REX2, 8, 5},
    {"popcnt r16d, dword ptr [rip + 0x1000]",              0xf3, 4},

    {"add r16b, al, byte ptr [rsp + 8]",                   EVEX, 4},
    {"sub r16w, ax, bx",                                   EVEX, 2},
    {"add al, bl, 7",                                      EVEX, 4, 7},
    {"add ax, bx, 0x1234",                                 EVEX, 2, 0x1234},
    {"add eax, ebx, 0x12345678",                           EVEX, 4, 0x12345678},
    {"xor rax, qword ptr [rbx + 0x1000], -2",              EVEX, 8, -2},
    {"ccmpe {dfv=} ax, 0x1234",                            EVEX, 2, 0x1234},
    {"ctestb {dfv=} bl, 7",                                EVEX, 4, 7},
    {"ctestb {dfv=} bx, 0x1234",                           EVEX, 2, 0x1234},
    {"{nf} imul ax, bx, 0x1234",                           EVEX, 2, 0x1234},
    {"imulzu ax, bx, 7",                                   EVEX, 2, 7},
    {"shld ax, bx, cx, 5",                                 EVEX, 2, 5},
    {"shrd rax, rbx, rdx, cl",                             EVEX, 8},
    {"rol eax, ebx, 5",                                    EVEX, 4, 5},
    {"sar ax, bx, cl",                                     EVEX, 2},
    {"neg rax, rbx",                                       EVEX, 8},
    {"inc al, bl",                                         EVEX, 4},
    {"dec ax, bx",                                         EVEX, 2},
    {"cfcmovb ax, word ptr [rbx]",                         EVEX, 2},
    {"setzub al",                                          EVEX, 4},
    {"push2 rax, rbx",                                     EVEX, 8},
    {"pop2 rax, rbx",                                      EVEX, 8},
    {"adcx r16d, eax",                                     EVEX, 4},  // here 66 is part of the opcode
    {"adox r16, rax",                                      EVEX, 8},
    {"crc32 r16d, ax",                                     EVEX, 2},
    {"movbe r16w, word ptr [rax]",                         EVEX, 2},
    {"{nf} tzcnt ax, bx",                                  EVEX, 2},
    {"invpcid r16, xmmword ptr [rax]",                     EVEX, 4},
    {"movdir64b r16, zmmword ptr [rax]",                   EVEX, 4},
    {"aand dword ptr [r16], eax",                          EVEX, 4},

    {"urdmsr rax, 0x12345678",                             VEX3, 4, 0x12345678},
    {"uwrmsr 0x12345678, rax",                             VEX3, 4, 0x12345678},
    {"urdmsr r16, 0x12345678",                             EVEX, 4, 0x12345678},

    {"vpdpbssd xmm0, xmm1, xmm2",                          VEX3, 4},
    {"tdpfp16ps tmm0, tmm1, tmm2",                         VEX3, 4},
    {"tcmmrlfp16ps tmm0, tmm1, tmm2",                      VEX3, 4},
    {"{vex} vcvtneps2bf16 xmm0, xmm1",                     VEX3, 4},
    {"vcvtneoph2ps xmm0, xmmword ptr [rax]",               VEX3, 4},
    {"vbcstnesh2ps xmm0, word ptr [rax]",                  VEX3, 4},
    {"{vex} vpmadd52huq xmm0, xmm1, xmm2",                 VEX3, 8},
    {"vsha512msg1 ymm0, xmm1",                             VEX3, 4},
    {"vpdpwuud xmm0, xmm1, xmm2",                          VEX3, 4},
    {"vsm4key4 xmm0, xmm1, xmm2",                          VEX3, 4},
    {"cmpbexadd qword ptr [rax], rbx, rcx",                VEX3, 8},
    {"vsm3rnds2 xmm0, xmm1, xmm2, 9",                      VEX3, 4, 9},
};
// clang-format on

// The assembler prints each statement with "# encoding: [0xd5,0x10,0x01,0xc0]" behind it.
std::vector<host::bytes> assemble_statements() {
  std::string source = ".intel_syntax noprefix\n";
  for (const statement& each : STATEMENTS) source += std::string(each.text) + "\n";
  const host::scratch_folder folder;
  host::write_file(folder / "in.s", host::bytes_of(source));
  std::istringstream listing(
      host::run_checked({"llvm-mc-19", "--triple=x86_64", "--show-encoding", folder / "in.s"}));

  const std::string marker = "encoding: [";
  std::vector<host::bytes> encodings;
  for (std::string line; std::getline(listing, line);) {
    const size_t place = line.find(marker);
    if (place == std::string::npos) continue;
    std::ranges::replace(line, ',', ' ');
    encodings.push_back(test::code_from(line.substr(place + marker.size())));
  }
  return encodings;
}

TEST_F(Assembled, InstructionsDecodeToTheirLengthOperandSizeAndImmediate) {
  const auto encodings = assemble_statements();
  ASSERT_EQ(encodings.size(), count_of(STATEMENTS));
  for (size_t i = 0; i < encodings.size(); i++) {
    const auto [text, first_byte, opnd_bytes, immediate] = STATEMENTS[i];
    SCOPED_TRACE(text);
    const auto in = test::decode(encodings[i]);
    EXPECT_EQ(encodings[i].at(0), first_byte);
    EXPECT_EQ(in.status, 0);
    EXPECT_EQ(in.length, encodings[i].size());
    EXPECT_EQ(in.opnd_bytes, opnd_bytes);
    EXPECT_EQ(in.immediate.value, immediate);
  }
}

}  // namespace
}  // namespace boot
