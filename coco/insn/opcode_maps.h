// The x86 opcode maps as ranges of opcodes with the same attributes. The sources are appendix A of volume 2
// of Intel's manual, its APX and instruction-set extension papers, and appendix A of volume 3 of AMD's.
#pragma once

#include "coco/insn/attributes.h"

namespace boot::inat {

// Sets of last prefixes. An opcode that is listed only under NP ignores them. One that is listed under any
// other gets `has_variants`, and then exists only under the prefixes listed.
constexpr u8 NP = bit(0);
constexpr u8 P66 = bit(1);
constexpr u8 PF3 = bit(2);
constexpr u8 PF2 = bit(3);
constexpr u8 ALL = NP | P66 | PF3 | PF2;

struct primary_range {
  u8 first, last;
  insn_attr_t attr;
};

// Where ranges overlap, their attributes add up.
struct opcode_range {
  u8 first, last;
  u8 prefixes;
  insn_attr_t attr;
};

struct group_range {
  u8 id;
  opcode_range members;  // values of ModRM.reg
};

// Immediates, by the manuals' letters.
constexpr insn_attr_t IB = imm_kind.is(inat_immediate::BYTE);
constexpr insn_attr_t IW = imm_kind.is(inat_immediate::WORD);
constexpr insn_attr_t ID = imm_kind.is(inat_immediate::DWORD);
constexpr insn_attr_t IZ = imm_kind.is(inat_immediate::WORD_OR_DWORD);
constexpr insn_attr_t IV = imm_kind.is(inat_immediate::OPERAND_SIZED);
constexpr insn_attr_t AP = imm_kind.is(inat_immediate::FAR_POINTER);

// An opcode with a ModRM byte, by the encodings that it has.
constexpr insn_attr_t MODRM = has_modrm;                    // legacy
constexpr insn_attr_t BOTH = has_modrm | vex_ok;            // legacy, and VEX or EVEX
constexpr insn_attr_t VEX = has_modrm | vex_ok | vex_only;  // VEX, and perhaps EVEX
constexpr insn_attr_t EVEX = has_modrm | vex_ok | evex_only;
constexpr insn_attr_t SCALED = EVEX | evex_scalable;

constexpr insn_attr_t prefix(inat_prefix kind) { return prefix_kind.is(kind); }
constexpr insn_attr_t group(unsigned id) { return group_id.is(id) | has_modrm; }

// clang-format off
constexpr primary_range PRIMARY_MAP[] = {
    {0x00, 0x03, MODRM},                                    // ADD
    {0x04, 0x04, IB},
    {0x05, 0x05, IZ},
    {0x08, 0x0b, MODRM},                                    // OR
    {0x0c, 0x0c, IB},
    {0x0d, 0x0d, IZ},
    {0x0f, 0x0f, escape_id.is(1)},
    {0x10, 0x13, MODRM},                                    // ADC
    {0x14, 0x14, IB},
    {0x15, 0x15, IZ},
    {0x18, 0x1b, MODRM},                                    // SBB
    {0x1c, 0x1c, IB},
    {0x1d, 0x1d, IZ},
    {0x20, 0x23, MODRM},                                    // AND
    {0x24, 0x24, IB},
    {0x25, 0x25, IZ},
    {0x26, 0x26, prefix(inat_prefix::ES)},
    {0x28, 0x2b, MODRM},                                    // SUB
    {0x2c, 0x2c, IB},
    {0x2d, 0x2d, IZ},
    {0x2e, 0x2e, prefix(inat_prefix::CS)},
    {0x30, 0x33, MODRM},                                    // XOR
    {0x34, 0x34, IB},
    {0x35, 0x35, IZ},
    {0x36, 0x36, prefix(inat_prefix::SS)},
    {0x38, 0x3b, MODRM},                                    // CMP
    {0x3c, 0x3c, IB},
    {0x3d, 0x3d, IZ},
    {0x3e, 0x3e, prefix(inat_prefix::DS)},
    {0x40, 0x4f, prefix(inat_prefix::REX)},                 // or INC, DEC
    {0x50, 0x5f, force_opnd64},                             // PUSH, POP
    {0x62, 0x62, prefix(inat_prefix::EVEX) | MODRM},        // or BOUND
    {0x63, 0x63, MODRM},                                    // ARPL, MOVSXD
    {0x64, 0x64, prefix(inat_prefix::FS)},
    {0x65, 0x65, prefix(inat_prefix::GS)},
    {0x66, 0x66, prefix(inat_prefix::OPERAND_SIZE)},
    {0x67, 0x67, prefix(inat_prefix::ADDRESS_SIZE)},
    {0x68, 0x68, IZ},                                       // PUSH
    {0x69, 0x69, MODRM | IZ},                               // IMUL
    {0x6a, 0x6a, IB | force_opnd64},                        // PUSH
    {0x6b, 0x6b, MODRM | IB},                               // IMUL
    {0x70, 0x7f, IB | no_rex2},                             // Jcc
    {0x80, 0x80, group(1) | IB},                            // ADD to CMP
    {0x81, 0x81, group(1) | IZ},
    {0x82, 0x83, group(1) | IB},
    {0x84, 0x8e, MODRM},                                    // TEST, XCHG, MOV, LEA
    {0x8f, 0x8f, group(2) | force_opnd64},                  // POP
    {0x9a, 0x9a, AP},                                       // far CALL
    {0x9c, 0x9d, force_opnd64},                             // PUSHF, POPF
    {0xa0, 0xa3, has_moffset | no_rex2},                    // MOV
    {0xa4, 0xa7, no_rex2},                                  // MOVS, CMPS
    {0xa8, 0xa8, IB | no_rex2},                             // TEST
    {0xa9, 0xa9, IZ | no_rex2},
    {0xaa, 0xaf, no_rex2},                                  // STOS, LODS, SCAS
    {0xb0, 0xb7, IB},                                       // MOV
    {0xb8, 0xbf, IV},
    {0xc0, 0xc1, group(3) | IB},                            // rotates and shifts
    {0xc2, 0xc2, IW | force_opnd64},                        // RET
    {0xc4, 0xc4, prefix(inat_prefix::VEX3) | MODRM},        // or LES
    {0xc5, 0xc5, prefix(inat_prefix::VEX2) | MODRM},        // or LDS
    {0xc6, 0xc6, group(4) | IB},                            // MOV, XABORT
    {0xc7, 0xc7, group(5) | IZ},                            // MOV, XBEGIN
    {0xc8, 0xc8, IW | imm8_second},                         // ENTER
    {0xc9, 0xc9, force_opnd64},                             // LEAVE
    {0xca, 0xca, IW},                                       // far RET
    {0xcd, 0xcd, IB},                                       // INT
    {0xd0, 0xd3, group(3)},                                 // rotates and shifts
    {0xd4, 0xd4, IB},                                       // AAM
    {0xd5, 0xd5, prefix(inat_prefix::REX2) | IB},           // or AAD
    {0xd8, 0xdf, MODRM},                                    // x87
    {0xe0, 0xe3, IB | force_opnd64},                        // LOOPcc, JrCXZ
    {0xe4, 0xe7, IB | no_rex2},                             // IN, OUT
    {0xe8, 0xe9, IZ | force_opnd64},                        // CALL, JMP
    {0xea, 0xea, AP},                                       // far JMP
    {0xeb, 0xeb, IB | force_opnd64},                        // JMP
    {0xec, 0xef, no_rex2},                                  // IN, OUT
    {0xf0, 0xf0, prefix(inat_prefix::LOCK)},
    {0xf2, 0xf2, prefix(inat_prefix::REPNE)},
    {0xf3, 0xf3, prefix(inat_prefix::REP)},
    {0xf6, 0xf6, group(6)},                                 // TEST to IDIV
    {0xf7, 0xf7, group(7)},
    {0xfe, 0xfe, group(8)},                                 // INC, DEC
    {0xff, 0xff, group(9)},                                 // INC, DEC, CALL, JMP, PUSH
};

constexpr opcode_range MAP_0F[] = {
    {0x00, 0x00, NP,              group(10)},               // SLDT to VERW
    {0x01, 0x01, NP,              group(11)},               // SGDT to INVLPG, RDTSCP
    {0x02, 0x03, NP,              MODRM},                   // LAR, LSL
    {0x0d, 0x0d, NP,              group(12)},               // PREFETCHW
    {0x0f, 0x0f, NP,              MODRM | IB},              // 3DNow!, whose last byte is its opcode
    {0x10, 0x12, ALL,             BOTH},                    // MOVUPS, MOVLPS
    {0x13, 0x17, NP | P66,        BOTH},                    // MOVLPS, UNPCKxPS, MOVHPS
    {0x16, 0x16, PF3,             BOTH},                    // MOVSHDUP
    {0x18, 0x18, NP,              group(13)},               // PREFETCH
    {0x19, 0x19, NP,              MODRM},                   // NOP
    {0x1a, 0x1b, ALL,             MODRM},                   // BNDxx
    {0x1c, 0x1c, NP,              group(14)},               // CLDEMOTE
    {0x1d, 0x1d, NP,              MODRM},                   // NOP
    {0x1e, 0x1e, NP,              group(15)},               // RDSSP, ENDBR
    {0x1f, 0x23, NP,              MODRM},                   // NOP, MOV with CRn and DRn
    {0x28, 0x29, NP | P66,        BOTH},                    // MOVAPS
    {0x2a, 0x2d, ALL,             MODRM},                   // CVTPI2PS, MOVNTSS, CVTxPS2PI
    {0x2a, 0x2a, PF3 | PF2,       BOTH},                    // CVTSI2SS
    {0x2b, 0x2b, NP | P66,        BOTH},                    // MOVNTPS
    {0x2c, 0x2d, PF3 | PF2,       BOTH},                    // CVTxSS2SI
    {0x2e, 0x2f, NP | P66,        BOTH},                    // UCOMISS, COMISS
    {0x30, 0x35, NP,              no_rex2},                 // WRMSR, RDTSC to SYSEXIT
    {0x37, 0x37, NP,              no_rex2},                 // GETSEC
    {0x38, 0x38, NP,              escape_id.is(2)},
    {0x3a, 0x3a, NP,              escape_id.is(3)},
    {0x40, 0x4f, ALL,             MODRM},                   // CMOVcc
    {0x41, 0x42, NP | P66,        BOTH},                    // KAND, KANDN
    {0x44, 0x47, NP | P66,        BOTH},                    // KNOT to KXOR
    {0x4a, 0x4b, NP | P66,        BOTH},                    // KADD, KUNPCK
    {0x50, 0x50, NP | P66,        BOTH},                    // MOVMSKPS
    {0x51, 0x51, ALL,             BOTH},                    // SQRTPS
    {0x52, 0x53, NP | PF3,        BOTH},                    // RSQRTPS, RCPPS
    {0x54, 0x57, NP | P66,        BOTH},                    // ANDPS to XORPS
    {0x58, 0x5a, ALL,             BOTH},                    // ADDPS, MULPS, CVTPS2PD
    {0x5b, 0x5b, NP | P66 | PF3,  BOTH},                    // CVTDQ2PS
    {0x5c, 0x5f, ALL,             BOTH},                    // SUBPS to MAXPS
    {0x60, 0x6b, NP,              MODRM},                   // PUNPCKLBW to PACKSSDW, MMX
    {0x6e, 0x6f, NP,              MODRM},                   // MOVD, MOVQ, MMX
    {0x60, 0x6f, P66,             BOTH},                    // PUNPCKLBW to MOVDQA
    {0x6f, 0x6f, PF3,             BOTH},                    // MOVDQU
    {0x6f, 0x6f, PF2,             EVEX},                    // VMOVDQU8
    {0x70, 0x70, NP,              MODRM | IB},              // PSHUFW
    {0x70, 0x70, P66 | PF3 | PF2, BOTH | IB},               // PSHUFD, PSHUFxW
    {0x71, 0x71, NP,              group(16)},               // shifts of words
    {0x72, 0x72, NP,              group(17)},               // of doublewords
    {0x73, 0x73, NP,              group(18)},               // of quadwords
    {0x74, 0x76, NP,              MODRM},                   // PCMPEQx, MMX
    {0x74, 0x76, P66,             BOTH},                    // PCMPEQx
    {0x77, 0x77, NP,              vex_ok},                  // EMMS, VZEROUPPER
    {0x78, 0x79, NP,              BOTH},                    // VMREAD, VMWRITE, VCVTxPS2UDQ
    // EXTRQ and INSERTQ with two immediates share 78 with forms that have none. One word cannot describe
    // both, so they are refused rather than given a wrong length.
    {0x78, 0x78, P66 | PF3 | PF2, EVEX},                    // VCVTTPS2UQQ, VCVTTSS2USI
    {0x79, 0x79, P66 | PF2,       BOTH},                    // EXTRQ, INSERTQ, VCVTPS2UQQ
    {0x79, 0x79, PF3,             EVEX},                    // VCVTSS2USI
    {0x7a, 0x7b, P66 | PF3 | PF2, EVEX},                    // VCVTxPS2QQ, VCVTUSI2SS
    {0x7c, 0x7d, P66 | PF2,       BOTH},                    // HADDPS, HSUBPS
    {0x7e, 0x7f, NP,              MODRM},                   // MOVD, MOVQ, MMX
    {0x7e, 0x7f, P66 | PF3,       BOTH},                    // MOVD, MOVQ, MOVDQA, MOVDQU
    {0x7f, 0x7f, PF2,             EVEX},                    // VMOVDQU8
    {0x80, 0x8f, NP,              IZ | force_opnd64},       // Jcc
    {0x90, 0x9f, ALL,             MODRM},                   // SETcc
    {0x90, 0x93, NP | P66,        BOTH},                    // KMOV
    {0x92, 0x93, PF2,             BOTH},
    {0x98, 0x99, NP | P66,        BOTH},                    // KORTEST, KTEST
    {0xa0, 0xa1, NP,              force_opnd64},            // PUSH FS, POP FS
    {0xa3, 0xa5, NP,              MODRM},                   // BT, SHLD
    {0xa4, 0xa4, NP,              IB},
    {0xa6, 0xa6, NP,              group(19)},               // hashing
    {0xa7, 0xa7, NP,              group(20)},               // random numbers and ciphers
    {0xa8, 0xa9, NP,              force_opnd64},            // PUSH GS, POP GS
    {0xab, 0xad, NP,              MODRM},                   // BTS, SHRD
    {0xac, 0xac, NP,              IB},
    {0xae, 0xae, NP,              group(21)},               // FXSAVE to CLFLUSH, fences
    {0xaf, 0xb7, NP,              MODRM},                   // IMUL, CMPXCHG to MOVZX
    {0xb8, 0xb8, PF3,             MODRM},                   // POPCNT
    {0xb9, 0xb9, NP,              group(22)},               // UD1
    {0xba, 0xba, NP,              group(23) | IB},          // BT to BTC
    {0xbb, 0xbb, NP,              MODRM},                   // BTC
    {0xbc, 0xbd, ALL,             MODRM},                   // BSF, BSR, TZCNT, LZCNT
    {0xbe, 0xc1, NP,              MODRM},                   // MOVSX, XADD
    {0xc2, 0xc2, ALL,             BOTH | IB},               // CMPPS
    {0xc3, 0xc3, NP,              MODRM},                   // MOVNTI
    {0xc4, 0xc5, NP,              MODRM | IB},              // PINSRW, PEXTRW, MMX
    {0xc4, 0xc5, P66,             BOTH | IB},               // PINSRW, PEXTRW
    {0xc6, 0xc6, NP | P66,        BOTH | IB},               // SHUFPS
    {0xc7, 0xc7, NP,              group(24)},               // CMPXCHG8B, VMPTRLD, RDRAND
    {0xd0, 0xd0, PF2,             BOTH},                    // ADDSUBPS
    {0xd0, 0xef, P66,             BOTH},                    // ADDSUBPD to PXOR
    {0xd1, 0xd5, NP,              MODRM},                   // PSRLW to PMULLW, MMX
    {0xd6, 0xd6, PF3 | PF2,       MODRM},                   // MOVQ2DQ, MOVDQ2Q
    {0xd7, 0xe5, NP,              MODRM},                   // PMOVMSKB to PMULHW, MMX
    {0xe6, 0xe6, PF3 | PF2,       BOTH},                    // CVTDQ2PD, CVTPD2DQ
    {0xe7, 0xef, NP,              MODRM},                   // MOVNTQ to PXOR, MMX
    {0xf0, 0xf0, PF2,             BOTH},                    // LDDQU
    {0xf1, 0xff, NP,              MODRM},                   // PSLLW to PADDD, MMX; UD0
    {0xf1, 0xfe, P66,             BOTH},                    // PSLLW to PADDD
};

constexpr opcode_range MAP_0F38[] = {
    {0x00, 0x0b, NP,              MODRM},                   // PSHUFB to PMULHRSW, MMX
    {0x00, 0x0b, P66,             BOTH},                    // PSHUFB to PMULHRSW
    {0x0c, 0x0f, P66,             VEX},                     // VPERMILPx, VTESTPx
    {0x10, 0x10, P66,             BOTH},                    // PBLENDVB, VPSRLVW
    {0x10, 0x15, PF3,             EVEX},                    // VPMOVUSxx
    {0x11, 0x12, P66,             EVEX},                    // VPSRAVW, VPSLLVW
    {0x13, 0x13, P66,             VEX},                     // VCVTPH2PS
    {0x14, 0x15, P66,             BOTH},                    // BLENDVPx, VPRORV, VPROLV
    {0x16, 0x16, P66,             VEX},                     // VPERMPS
    {0x17, 0x17, P66,             BOTH},                    // PTEST
    {0x18, 0x1a, P66,             VEX},                     // VBROADCASTxx
    {0x1b, 0x1b, P66,             EVEX},                    // VBROADCASTF32X8
    {0x1c, 0x1e, NP,              MODRM},                   // PABSx, MMX
    {0x1c, 0x1e, P66,             BOTH},                    // PABSx
    {0x1f, 0x1f, P66,             EVEX},                    // VPABSQ
    {0x20, 0x25, P66,             BOTH},                    // PMOVSXxx
    {0x20, 0x2a, PF3,             EVEX},                    // VPMOVSxx to VPBROADCASTMB2Q
    {0x26, 0x27, P66,             EVEX},                    // VPTESTMx
    {0x28, 0x2b, P66,             BOTH},                    // PMULDQ to PACKUSDW
    {0x2c, 0x2f, P66,             VEX},                     // VMASKMOVPx, VSCALEFxx
    {0x30, 0x35, P66,             BOTH},                    // PMOVZXxx
    {0x30, 0x35, PF3,             EVEX},                    // VPMOVxx
    {0x36, 0x36, P66,             VEX},                     // VPERMD
    {0x37, 0x41, P66,             BOTH},                    // PCMPGTQ to PHMINPOSUW
    {0x38, 0x3a, PF3,             EVEX},                    // VPMOVM2D to VPBROADCASTMW2D
    {0x42, 0x44, P66,             EVEX},                    // VGETEXPxx, VPLZCNT
    {0x45, 0x47, P66,             VEX},                     // VPSRLV, VPSRAV, VPSLLV
    {0x49, 0x49, NP | P66 | PF2,  VEX},                     // LDTILECFG, STTILECFG, TILEZERO
    {0x4b, 0x4b, P66 | PF3 | PF2, VEX},                     // TILELOADD, TILESTORED
    {0x4c, 0x4f, P66,             EVEX},                    // VRCP14xx, VRSQRT14xx
    {0x50, 0x51, ALL,             VEX},                     // VPDPBxxD
    {0x52, 0x53, P66,             VEX},                     // VPDPWSSD
    {0x52, 0x52, PF3,             EVEX},                    // VDPBF16PS
    {0x52, 0x53, PF2,             EVEX},                    // VP4DPWSSD
    {0x54, 0x55, P66,             EVEX},                    // VPOPCNTx
    {0x58, 0x5a, P66,             VEX},                     // VPBROADCASTx, VBROADCASTI128
    {0x5b, 0x5b, P66,             EVEX},                    // VBROADCASTI32X8
    {0x5c, 0x5c, PF3 | PF2,       VEX},                     // TDPBF16PS, TDPFP16PS
    {0x5e, 0x5e, ALL,             VEX},                     // TDPBxxD
    {0x62, 0x66, P66,             EVEX},                    // VPEXPANDB to VPBLENDMB
    {0x68, 0x68, PF2,             EVEX},                    // VP2INTERSECT
    {0x6c, 0x6c, NP | P66,        VEX},                     // TCMMxxFP16PS
    {0x70, 0x73, P66,             EVEX},                    // VPSHLDVx, VPSHRDVx
    {0x72, 0x72, PF3,             VEX},                     // VCVTNEPS2BF16
    {0x72, 0x72, PF2,             EVEX},                    // VCVTNE2PS2BF16
    {0x75, 0x77, P66,             EVEX},                    // VPERMI2x
    {0x78, 0x79, P66,             VEX},                     // VPBROADCASTx
    {0x7a, 0x7f, P66,             EVEX},                    // VPBROADCASTx, VPERMT2x
    {0x80, 0x82, P66,             MODRM},                   // INVEPT, INVVPID, INVPCID
    {0x83, 0x83, P66,             EVEX},                    // VPMULTISHIFTQB
    {0x88, 0x8b, P66,             EVEX},                    // VxEXPANDx, VxCOMPRESSx
    {0x8c, 0x8c, P66,             VEX},                     // VPMASKMOV
    {0x8d, 0x8d, P66,             EVEX},                    // VPERMB
    {0x8e, 0x8e, P66,             VEX},                     // VPMASKMOV
    {0x8f, 0x8f, P66,             EVEX},                    // VPSHUFBITQMB
    {0x90, 0x93, P66,             VEX},                     // gathers
    {0x96, 0x9f, P66,             VEX},                     // fused multiply-add, 132
    {0x9a, 0x9b, PF2,             EVEX},                    // V4FMADDxS
    {0xa0, 0xa3, P66,             EVEX},                    // scatters
    {0xa6, 0xaf, P66,             VEX},                     // fused multiply-add, 213
    {0xaa, 0xab, PF2,             EVEX},                    // V4FNMADDxS
    {0xb0, 0xb0, ALL,             VEX},                     // VCVTNExx2PS
    {0xb1, 0xb1, P66 | PF3,       VEX},                     // VBCSTNExx2PS
    {0xb4, 0xbf, P66,             VEX},                     // VPMADD52x; fused multiply-add, 231
    {0xc4, 0xc4, P66,             EVEX},                    // VPCONFLICT
    {0xc6, 0xc6, NP,              group(25) | evex_only},   // gather and scatter prefetches
    {0xc7, 0xc7, NP,              group(26) | evex_only},
    {0xc8, 0xcd, NP,              MODRM},                   // SHA1xx, SHA256xx
    {0xc8, 0xc8, P66,             EVEX},                    // VEXP2Px
    {0xca, 0xcd, P66,             EVEX},                    // VRCP28xx, VRSQRT28xx
    {0xcb, 0xcd, PF2,             VEX},                     // VSHA512xx
    {0xcf, 0xcf, P66,             BOTH},                    // GF2P8MULB
    {0xd2, 0xd3, NP | P66 | PF3,  VEX},                     // VPDPWxxD
    {0xd8, 0xd8, PF3,             MODRM},                   // AESxxWIDExxKL
    {0xda, 0xda, ALL,             VEX},                     // VSM3MSGx, VSM4xx
    {0xdb, 0xdf, P66,             BOTH},                    // AESIMC to AESDECLAST
    {0xdc, 0xdf, PF3,             MODRM},                   // AESxxKL
    {0xe0, 0xef, P66,             VEX},                     // CMPccXADD
    {0xf0, 0xf1, NP | P66 | PF2,  MODRM},                   // MOVBE, CRC32
    {0xf2, 0xf2, NP,              VEX},                     // ANDN
    {0xf3, 0xf3, NP,              group(27) | vex_only},    // BLSR, BLSMSK, BLSI
    {0xf5, 0xf5, NP | PF3 | PF2,  VEX},                     // BZHI, PEXT, PDEP
    {0xf5, 0xf5, P66,             MODRM},                   // WRUSS
    {0xf6, 0xf6, NP | P66 | PF3,  MODRM},                   // WRSS, ADCX, ADOX
    {0xf6, 0xf6, PF2,             VEX},                     // MULX
    {0xf7, 0xf7, ALL,             VEX},                     // BEXTR, SHLX, SARX, SHRX
    {0xf8, 0xf8, P66 | PF3 | PF2, MODRM},                   // MOVDIR64B, ENQCMDS, ENQCMD
    {0xf9, 0xf9, NP,              MODRM},                   // MOVDIRI
    {0xfa, 0xfb, PF3,             MODRM},                   // ENCODEKEYxx
    {0xfc, 0xfc, ALL,             MODRM},                   // AADD, AAND, AXOR, AOR
};

constexpr opcode_range MAP_0F3A[] = {
    {0x00, 0x02, P66,             VEX | IB},                // VPERMQ, VPERMPD, VPBLENDD
    {0x03, 0x03, P66,             EVEX | IB},               // VALIGN
    {0x04, 0x06, P66,             VEX | IB},                // VPERMILPx, VPERM2F128
    {0x08, 0x0f, P66,             BOTH | IB},               // ROUNDxx, BLENDPx, PALIGNR
    {0x08, 0x08, NP,              EVEX | IB},               // VRNDSCALEPH
    {0x0a, 0x0a, NP,              EVEX | IB},               // VRNDSCALESH
    {0x0f, 0x0f, NP,              MODRM | IB},              // PALIGNR, MMX
    {0x14, 0x17, P66,             BOTH | IB},               // PEXTRx, EXTRACTPS
    {0x18, 0x19, P66,             VEX | IB},                // VINSERTF128, VEXTRACTF128
    {0x1a, 0x1b, P66,             EVEX | IB},               // VINSERTF32X8, VEXTRACTF32X8
    {0x1d, 0x1d, P66,             VEX | IB},                // VCVTPS2PH
    {0x1e, 0x1f, P66,             EVEX | IB},               // VPCMPUD, VPCMPD
    {0x20, 0x22, P66,             BOTH | IB},               // PINSRx, INSERTPS
    {0x23, 0x23, P66,             EVEX | IB},               // VSHUFF32X4
    {0x25, 0x25, P66,             EVEX | IB},               // VPTERNLOG
    {0x26, 0x27, NP | P66,        EVEX | IB},               // VGETMANTxx
    {0x30, 0x33, P66,             VEX | IB},                // KSHIFTx
    {0x38, 0x39, P66,             VEX | IB},                // VINSERTI128, VEXTRACTI128
    {0x3a, 0x3b, P66,             EVEX | IB},               // VINSERTI32X8, VEXTRACTI32X8
    {0x3e, 0x3f, P66,             EVEX | IB},               // VPCMPUB, VPCMPB
    {0x40, 0x42, P66,             BOTH | IB},               // DPPx, MPSADBW
    {0x43, 0x43, P66,             EVEX | IB},               // VSHUFI32X4
    {0x44, 0x44, P66,             BOTH | IB},               // PCLMULQDQ
    {0x46, 0x46, P66,             VEX | IB},                // VPERM2I128
    {0x48, 0x4c, P66,             VEX | IB},                // VPERMIL2Px, VBLENDVPx, VPBLENDVB
    {0x50, 0x51, P66,             EVEX | IB},               // VRANGExx
    {0x54, 0x55, P66,             EVEX | IB},               // VFIXUPIMMxx
    {0x56, 0x57, NP | P66,        EVEX | IB},               // VREDUCExx
    {0x5c, 0x5f, P66,             VEX | IB},                // four-operand multiply-add
    {0x60, 0x63, P66,             BOTH | IB},               // PCMPxSTRx
    {0x66, 0x67, NP | P66,        EVEX | IB},               // VFPCLASSxx
    {0x68, 0x6f, P66,             VEX | IB},                // four-operand multiply-add
    {0x70, 0x73, P66,             EVEX | IB},               // VPSHLDx, VPSHRDx
    {0x78, 0x7f, P66,             VEX | IB},                // four-operand multiply-add
    {0xc2, 0xc2, NP | PF3,        EVEX | IB},               // VCMPxH
    {0xcc, 0xcc, NP,              MODRM | IB},              // SHA1RNDS4
    {0xce, 0xcf, P66,             BOTH | IB},               // GF2P8AFFINExx
    {0xde, 0xde, P66,             VEX | IB},                // VSM3RNDS2
    {0xdf, 0xdf, P66,             BOTH | IB},               // AESKEYGENASSIST
    {0xf0, 0xf0, PF3,             MODRM | IB},              // HRESET
    {0xf0, 0xf0, PF2,             VEX | IB},                // RORX
};

// General-purpose instructions under EVEX. Here 66 mostly means 16-bit operands.
constexpr opcode_range MAP_4[] = {
    {0x00, 0x03, NP,              EVEX},                    // ADD
    {0x01, 0x01, NP | P66,        SCALED},
    {0x03, 0x03, NP | P66,        SCALED},
    {0x08, 0x0b, NP,              EVEX},                    // OR
    {0x09, 0x09, NP | P66,        SCALED},
    {0x0b, 0x0b, NP | P66,        SCALED},
    {0x10, 0x13, NP,              EVEX},                    // ADC
    {0x11, 0x11, NP | P66,        SCALED},
    {0x13, 0x13, NP | P66,        SCALED},
    {0x18, 0x1b, NP,              EVEX},                    // SBB
    {0x19, 0x19, NP | P66,        SCALED},
    {0x1b, 0x1b, NP | P66,        SCALED},
    {0x20, 0x23, NP,              EVEX},                    // AND
    {0x21, 0x21, NP | P66,        SCALED},
    {0x23, 0x23, NP | P66,        SCALED},
    {0x24, 0x24, NP | P66,        SCALED | IB},             // SHLD
    {0x28, 0x2b, NP,              EVEX},                    // SUB
    {0x29, 0x29, NP | P66,        SCALED},
    {0x2b, 0x2b, NP | P66,        SCALED},
    {0x2c, 0x2c, NP | P66,        SCALED | IB},             // SHRD
    {0x30, 0x33, NP,              EVEX},                    // XOR
    {0x31, 0x31, NP | P66,        SCALED},
    {0x33, 0x33, NP | P66,        SCALED},
    {0x38, 0x3b, NP,              EVEX},                    // CCMPcc
    {0x39, 0x39, NP | P66,        SCALED},
    {0x3b, 0x3b, NP | P66,        SCALED},
    {0x40, 0x4f, NP | P66,        SCALED},                  // CMOVcc, CFCMOVcc
    {0x40, 0x4f, PF2,             EVEX},                    // SETcc
    {0x60, 0x61, NP | P66,        SCALED},                  // MOVBE
    {0x65, 0x65, P66,             EVEX},                    // WRUSS
    {0x66, 0x66, NP | P66 | PF3,  EVEX},                    // WRSS, ADCX, ADOX
    {0x69, 0x69, NP | P66,        SCALED | IZ},             // IMUL
    {0x6b, 0x6b, NP | P66,        SCALED | IB},
    {0x80, 0x80, NP,              group(1) | EVEX | IB},    // ADD to CCMPcc
    {0x81, 0x81, NP,              group(1) | SCALED | IZ},
    {0x83, 0x83, NP,              group(1) | SCALED | IB},
    {0x84, 0x84, NP,              EVEX},                    // CTESTcc
    {0x85, 0x85, NP | P66,        SCALED},
    {0x88, 0x88, NP | P66,        SCALED},                  // POPCNT
    {0x8f, 0x8f, NP,              EVEX | force_opnd64},     // POP2
    {0xa5, 0xa5, NP | P66,        SCALED},                  // SHLD
    {0xad, 0xad, NP | P66,        SCALED},                  // SHRD
    {0xaf, 0xaf, NP | P66,        SCALED},                  // IMUL
    {0xc0, 0xc0, NP,              group(3) | EVEX | IB},    // rotates and shifts
    {0xc1, 0xc1, NP,              group(3) | SCALED | IB},
    {0xd0, 0xd0, NP,              group(3) | EVEX},
    {0xd1, 0xd1, NP,              group(3) | SCALED},
    {0xd2, 0xd2, NP,              group(3) | EVEX},
    {0xd3, 0xd3, NP,              group(3) | SCALED},
    {0xf0, 0xf0, NP,              EVEX},                    // CRC32
    {0xf1, 0xf1, NP | P66,        SCALED},
    {0xf0, 0xf2, PF3,             EVEX},                    // INVEPT, INVVPID, INVPCID
    {0xf4, 0xf5, NP | P66,        SCALED},                  // TZCNT, LZCNT
    {0xf6, 0xf6, NP,              group(6) | EVEX},         // CTESTcc to IDIV
    {0xf7, 0xf7, NP,              group(7) | SCALED},
    {0xf8, 0xf8, P66 | PF3 | PF2, EVEX},                    // MOVDIR64B, ENQCMDx, UxxMSR
    {0xf9, 0xf9, NP,              EVEX},                    // MOVDIRI
    {0xfc, 0xfc, ALL,             EVEX},                    // AADD, AAND, AXOR, AOR
    {0xfe, 0xfe, NP,              group(8) | EVEX},         // INC, DEC
    {0xff, 0xff, NP,              group(9) | SCALED},       // INC, DEC, PUSH2
};

// Maps 5 and 6 hold the half-precision instructions.
constexpr opcode_range MAP_5[] = {
    {0x10, 0x11, PF3,             EVEX},                    // VMOVSH
    {0x1d, 0x1d, NP | P66,        EVEX},                    // VCVTSS2SH, VCVTPS2PHX
    {0x2a, 0x2a, PF3,             EVEX},                    // VCVTSI2SH
    {0x2c, 0x2d, PF3,             EVEX},                    // VCVTxSH2SI
    {0x2e, 0x2f, NP,              EVEX},                    // VUCOMISH, VCOMISH
    {0x51, 0x51, NP | PF3,        EVEX},                    // VSQRTxH
    {0x58, 0x59, NP | PF3,        EVEX},                    // VADDxH, VMULxH
    {0x5a, 0x5a, ALL,             EVEX},                    // to and from double precision
    {0x5b, 0x5b, NP | P66 | PF3,  EVEX},                    // to and from doublewords
    {0x5c, 0x5f, NP | PF3,        EVEX},                    // VSUBxH to VMAXxH
    {0x6e, 0x6e, P66,             EVEX},                    // VMOVW
    {0x78, 0x79, NP | P66 | PF3,  EVEX},                    // to unsigned integers
    {0x7a, 0x7a, P66 | PF2,       EVEX},                    // VCVTTPH2QQ, VCVTUDQ2PH
    {0x7b, 0x7b, P66 | PF3,       EVEX},                    // VCVTPH2QQ, VCVTUSI2SH
    {0x7c, 0x7c, NP | P66,        EVEX},                    // VCVTTPH2UW, VCVTTPH2W
    {0x7d, 0x7d, ALL,             EVEX},                    // to and from words
    {0x7e, 0x7e, P66,             EVEX},                    // VMOVW
};

constexpr opcode_range MAP_6[] = {
    {0x13, 0x13, NP | P66,        EVEX},                    // VCVTSH2SS, VCVTPH2PSX
    {0x2c, 0x2d, P66,             EVEX},                    // VSCALEFxH
    {0x42, 0x43, P66,             EVEX},                    // VGETEXPxH
    {0x4c, 0x4f, P66,             EVEX},                    // VRCPxH, VRSQRTxH
    {0x56, 0x57, PF3 | PF2,       EVEX},                    // complex multiply-add
    {0x96, 0x9f, P66,             EVEX},                    // fused multiply-add, 132
    {0xa6, 0xaf, P66,             EVEX},                    // 213
    {0xb6, 0xbf, P66,             EVEX},                    // 231
    {0xd6, 0xd7, PF3 | PF2,       EVEX},                    // complex multiply
};

constexpr opcode_range MAP_7[] = {
    {0xf8, 0xf8, PF3 | PF2,       BOTH | ID},               // UWRMSR, URDMSR
};

// What each member adds to its opcode's attributes. Outside map 4 the opcode has no `vex_ok`, which
// leaves it to each member whether VEX may encode it.
constexpr group_range GROUPS[] = {
    {4,  {0, 0, NP,        MODRM | IB}},                    // MOV
    {4,  {7, 7, NP,        IB}},                            // XABORT
    {5,  {0, 0, NP,        MODRM | IZ}},                    // MOV
    {5,  {7, 7, NP,        IZ}},                            // XBEGIN
    {6,  {0, 1, NP,        MODRM | IB}},                    // TEST
    {6,  {2, 7, NP,        MODRM}},                         // NOT to IDIV
    {7,  {0, 1, NP,        MODRM | IZ}},                    // TEST
    {7,  {2, 7, NP,        MODRM}},                         // NOT to IDIV
    {8,  {0, 1, NP,        MODRM}},                         // INC, DEC
    {9,  {0, 6, NP,        MODRM}},                         // INC, DEC, CALL, JMP, PUSH
    {9,  {2, 2, NP,        force_opnd64}},                  // near CALL
    {9,  {4, 4, NP,        force_opnd64}},                  // near JMP
    {9,  {6, 6, NP,        force_opnd64}},                  // PUSH
    {10, {0, 5, NP,        MODRM}},                         // SLDT to VERW
    {10, {6, 6, PF2,       MODRM}},                         // LKGS
    {11, {0, 4, NP,        MODRM}},                         // SGDT to SMSW
    {11, {5, 5, PF3,       MODRM}},                         // RSTORSSP
    {11, {6, 7, NP,        MODRM}},                         // LMSW, INVLPG, RDTSCP
    {13, {0, 3, NP,        MODRM}},                         // PREFETCHxx
    {14, {0, 0, NP,        MODRM}},                         // CLDEMOTE
    {15, {1, 1, PF3,       MODRM}},                         // RDSSP
    {16, {2, 2, NP,        MODRM | IB}},                    // PSRLW
    {16, {2, 2, P66,       BOTH | IB}},
    {16, {4, 4, NP,        MODRM | IB}},                    // PSRAW
    {16, {4, 4, P66,       BOTH | IB}},
    {16, {6, 6, NP,        MODRM | IB}},                    // PSLLW
    {16, {6, 6, P66,       BOTH | IB}},
    {17, {0, 1, P66,       EVEX | IB}},                     // VPROR, VPROL
    {17, {2, 2, NP,        MODRM | IB}},                    // PSRLD
    {17, {2, 2, P66,       BOTH | IB}},
    {17, {4, 4, NP,        MODRM | IB}},                    // PSRAD
    {17, {4, 4, P66,       BOTH | IB}},
    {17, {6, 6, NP,        MODRM | IB}},                    // PSLLD
    {17, {6, 6, P66,       BOTH | IB}},
    {18, {2, 2, NP,        MODRM | IB}},                    // PSRLQ
    {18, {2, 3, P66,       BOTH | IB}},                     // PSRLQ, PSRLDQ
    {18, {6, 6, NP,        MODRM | IB}},                    // PSLLQ
    {18, {6, 7, P66,       BOTH | IB}},                     // PSLLQ, PSLLDQ
    {21, {2, 3, NP,        BOTH}},                          // LDMXCSR, STMXCSR
    {21, {0, 6, PF3,       MODRM}},                         // RDFSBASE to CLRSSBSY
    {21, {6, 6, P66 | PF2, MODRM}},                         // CLWB, TPAUSE, UMWAIT
    {24, {1, 1, NP,        MODRM}},                         // CMPXCHG8B
    {24, {6, 7, NP | PF3,  MODRM}},                         // VMPTRxx, RDRAND, RDSEED, RDPID
    {24, {6, 6, P66,       MODRM}},                         // VMCLEAR
    {25, {1, 2, P66,       EVEX}},                          // VGATHERPFxDPx
    {25, {5, 6, P66,       EVEX}},                          // VSCATTERPFxDPx
    {26, {1, 2, P66,       EVEX}},                          // VGATHERPFxQPx
    {26, {5, 6, P66,       EVEX}},                          // VSCATTERPFxQPx
    {27, {1, 3, NP,        VEX}},                           // BLSR, BLSMSK, BLSI
};
// clang-format on

}  // namespace boot::inat
