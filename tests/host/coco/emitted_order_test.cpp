// The order in which the shipped image stores what a party that runs elsewhere reads, seen in its code.
#include <Zydis/Zydis.h>
#include <gmock/gmock.h>

#include "image/elf_file.h"
#include "tests/support/built.h"

namespace boot::test {
namespace {

using code = std::vector<ZydisDisassembledInstruction>;

// Every function of the image that decodes as 64-bit code, from its first byte to its last.
std::map<std::string, code> functions_of(const host::elf_file& image) {
  std::map<std::string, code> all;
  for (const host::elf_symbol& symbol : image.symbols()) {
    if (GELF_ST_TYPE(symbol.st_info) != STT_FUNC || symbol.st_size == 0) continue;
    const host::elf_section& section = image.sections().at(symbol.st_shndx);
    const host::byte_span bytes =
        image.contents(section).subspan(symbol.st_value - section.sh_addr, symbol.st_size);
    code& decoded = all[symbol.name];
    for (u64 offset = 0; offset < bytes.size();) {
      ZydisDisassembledInstruction each;
      if (ZYAN_FAILED(ZydisDisassembleIntel(ZYDIS_MACHINE_MODE_LONG_64, symbol.st_value + offset,
                                            bytes.data() + offset, bytes.size() - offset, &each)))
        break;
      decoded.push_back(each);
      offset += each.info.length;
    }
  }
  return all;
}

u64 call_target(const ZydisDisassembledInstruction& each) {
  if (each.info.mnemonic != ZYDIS_MNEMONIC_CALL || each.operands[0].type != ZYDIS_OPERAND_TYPE_IMMEDIATE)
    return 0;
  return each.runtime_address + each.info.length + each.operands[0].imm.value.s;
}

// A byte that the instruction writes, not on the stack.
const ZydisDecodedOperand* byte_written(const ZydisDisassembledInstruction& each) {
  for (const ZydisDecodedOperand& operand : std::span(each.operands, each.info.operand_count_visible))
    if (operand.type == ZYDIS_OPERAND_TYPE_MEMORY && operand.size == 8 &&
        (operand.actions & ZYDIS_OPERAND_ACTION_MASK_WRITE) != 0 && operand.mem.base != ZYDIS_REGISTER_RSP &&
        operand.mem.base != ZYDIS_REGISTER_RBP)
      return &operand;
  return nullptr;
}

// The SVSM runs at another privilege level and takes a call only while the flag in its calling area is set.
// So the flag is set before the hypervisor is asked to run the SVSM, and taken back afterwards with one
// exchange, which the processor locks: no store of the SVSM's can fall between the read and the clearing.
TEST(EmittedOrder, TheSvsmCallFlagIsSetBeforeTheExitAndExchangedAfterIt) {
  const host::elf_file image(host::read_file(built("bootimage.elf")));
  const u64 vmgexit = image.symbol_value("_ZN4boot4arch7vmgexitERNS0_14svsm_registersE");
  unsigned handing_over = 0;
  for (const auto& [name, instructions] : functions_of(image)) {
    const auto exit = std::ranges::find(instructions, vmgexit, call_target);
    if (exit == instructions.end()) continue;
    const bool flag_set = std::any_of(instructions.begin(), exit, [](const auto& each) {
      const ZydisDecodedOperand* written = byte_written(each);
      return written != nullptr && each.info.mnemonic == ZYDIS_MNEMONIC_MOV &&
             each.operands[1].type == ZYDIS_OPERAND_TYPE_IMMEDIATE && each.operands[1].imm.value.u == 1;
    });
    if (!flag_set) continue;
    handing_over++;
    const auto taken_back = std::find_if(exit, instructions.end(), byte_written);
    ASSERT_NE(taken_back, instructions.end()) << name;
    EXPECT_EQ(taken_back->info.mnemonic, ZYDIS_MNEMONIC_XCHG) << name << ": " << taken_back->text;
  }
  EXPECT_GE(handing_over, 1U) << "no function sets the flag before it asks for the SVSM";
}

}  // namespace
}  // namespace boot::test
