// The module's code conventions, and the tables that are derived from its code, against a disassembly.
#include <Zydis/Zydis.h>
#include <gmock/gmock.h>

#include <set>

#include "image/elf_file.h"
#include "kernel/module_file.h"
#include "kernel/net_device.h"
#include "tests/support/built.h"

namespace boot::test {
namespace {

// A section's number in the upper half and an offset in the lower.
using location = u64;

location location_of(const host::elf_symbol& symbol) { return join64(symbol.st_shndx, symbol.st_value); }

struct instruction : ZydisDisassembledInstruction {
  std::string import;  // that it refers to
  unwind_row frame;    // before it runs
};

struct ModuleCode : testing::Test {
  const host::elf_file elf = host::read_elf(built("dummy.ko"));
  const std::vector<host::elf_symbol> symbols = elf.symbols();
  std::map<std::string, host::elf_symbol> functions, prefixes;
  std::map<location, std::string> imports;
  std::map<location, instruction> code;

  ModuleCode() {
    for (const host::elf_section& table : elf.sections())
      for (const GElf_Rela& record :
           table.sh_type == SHT_RELA ? elf.relocations(table) : std::vector<GElf_Rela>{})
        if (const host::elf_symbol& target = symbols.at(GELF_R_SYM(record.r_info));
            target.st_shndx == SHN_UNDEF)
          imports[join64(table.sh_info, record.r_offset)] = target.name;
    for (const host::elf_symbol& symbol : symbols)
      if (symbol.st_info == GELF_ST_INFO(STB_LOCAL, STT_FUNC))
        (symbol.name.starts_with("__pfx_") ? prefixes : functions)[symbol.name] = symbol;
    for (const auto& [name, function] : functions) follow(location_of(function), {frame_base::rsp, 8});
  }

  [[nodiscard]] host::byte_span bytes_at(location at) const {
    return elf.contents(elf.sections().at(high32(at))).subspan(low32(at));
  }

  static unwind_row frame_after(const instruction& done) {
    unwind_row frame = done.frame;
    const auto operand =
        done.operands[0].type == ZYDIS_OPERAND_TYPE_REGISTER ? done.operands[0].reg.value : 0;
    const ZydisMnemonic mnemonic = done.info.mnemonic;
    if (mnemonic == ZYDIS_MNEMONIC_PUSH) frame.top += 8;
    if (mnemonic == ZYDIS_MNEMONIC_POP) frame.top -= 8;
    if (mnemonic == ZYDIS_MNEMONIC_SUB && operand == ZYDIS_REGISTER_RSP)
      frame.top += done.operands[1].imm.value.s;
    if (mnemonic == ZYDIS_MNEMONIC_ADD && operand == ZYDIS_REGISTER_RSP)
      frame.top -= done.operands[1].imm.value.s;
    if (mnemonic == ZYDIS_MNEMONIC_PUSH && operand == ZYDIS_REGISTER_RBP) frame.saved_rbp = -frame.top;
    if (frame.top < -frame.saved_rbp) frame.saved_rbp = 0;
    return frame;
  }

  // Decodes all that can be reached from `at`, and keeps track of the stack on the way.
  void follow(location at, unwind_row frame) {
    while (!code.contains(at)) {
      instruction& here = code[at];
      if (ZYAN_FAILED(ZydisDisassembleIntel(ZYDIS_MACHINE_MODE_LONG_64, at, bytes_at(at).data(),
                                            bytes_at(at).size(), &here)))
        throw host::failure("no instruction at " + host::hex(at));
      at += here.info.length;
      if (imports.contains(at - 4)) here.import = imports[at - 4];
      here.frame = frame;
      frame = frame_after(here);

      const ZydisInstructionCategory category = here.info.meta.category;
      const bool always_jumps = category == ZYDIS_CATEGORY_UNCOND_BR;
      if ((always_jumps || category == ZYDIS_CATEGORY_COND_BR) && here.import.empty())
        follow(at + here.operands[0].imm.value.s, frame);
      if (always_jumps || category == ZYDIS_CATEGORY_RET) return;
    }
  }

  // What the entries of a table point at.
  [[nodiscard]] std::vector<location> sites(const std::string& table) const {
    std::vector<location> found;
    for (const GElf_Rela& record : elf.relocations(*elf.find_section(".rela" + table)))
      found.push_back(location_of(symbols.at(GELF_R_SYM(record.r_info))) + record.r_addend);
    return found;
  }

  [[nodiscard]] std::vector<location> where(auto wanted) const {
    std::vector<location> found;
    for (const auto& [at, each] : code)
      if (wanted(each)) found.push_back(at);
    return found;
  }

  [[nodiscard]] std::vector<location> uses_of(const std::string& import) const {
    return where([&](const instruction& each) { return each.import == import; });
  }
};

using testing::UnorderedElementsAreArray;

TEST_F(ModuleCode, FunctionsHaveTheirPrefixAndEntryHook) {
  EXPECT_THAT(functions, testing::SizeIs(10));
  std::vector<location> areas, hooks;
  for (const auto& [name, function] : functions) {
    areas.push_back(location_of(function) - 16);
    EXPECT_EQ(location_of(prefixes.at("__pfx_" + name)), areas.back());
    EXPECT_EQ(std::ranges::count(bytes_at(areas.back()).first(16), 0x90), 16) << name;
    if (name != "dummy_cleanup_module") hooks.push_back(location_of(function));
  }
  EXPECT_THAT(sites("__patchable_function_entries"), UnorderedElementsAreArray(areas));
  EXPECT_THAT(sites("__mcount_loc"), UnorderedElementsAreArray(hooks));
  EXPECT_THAT(uses_of("__fentry__"), UnorderedElementsAreArray(hooks));
}

TEST_F(ModuleCode, TheSiteTablesListEveryReturnAndCall) {
  const auto is = [](ZydisMnemonic mnemonic) {
    return [=](const instruction& each) { return each.info.mnemonic == mnemonic; };
  };
  EXPECT_THAT(where(is(ZYDIS_MNEMONIC_RET)), testing::IsEmpty());
  EXPECT_THAT(sites(".return_sites"), UnorderedElementsAreArray(uses_of("__x86_return_thunk")));
  EXPECT_THAT(sites(".call_sites"), UnorderedElementsAreArray(where(is(ZYDIS_MNEMONIC_CALL))));
  EXPECT_THAT(sites(".static_call_sites"), UnorderedElementsAreArray(uses_of("__SCT__cond_resched")));
  EXPECT_THAT(sites(".static_call_sites"), testing::SizeIs(3));
}

TEST_F(ModuleCode, TheUnwindRowsFindTheFrameAtEveryInstruction) {
  const host::byte_span table = elf.contents(*elf.find_section(".orc_unwind"));
  std::map<location, unwind_row> rows;
  for (const location at : sites(".orc_unwind_ip"))
    rows.emplace(at, host::record_at<unwind_row>(table, rows.size() * sizeof(unwind_row)));
  EXPECT_EQ(table.size(), rows.size() * sizeof(unwind_row));

  const auto row_at = [&](location at) { return std::prev(rows.upper_bound(at))->second; };
  for (const auto& [at, each] : code) EXPECT_EQ(row_at(at), each.frame) << host::hex(at) << ": " << each.text;
  for (const auto& [name, function] : functions)
    EXPECT_EQ(row_at(location_of(function) + function.st_size).base, frame_base::none) << name;
}

TEST_F(ModuleCode, TransmittingTakesNoLockAndAllocatesNothing) {
  const location start = location_of(functions.at("dummy_xmit"));
  std::set<std::string> used;
  for (const auto& [at, each] : code) {
    if (at - start >= functions.at("dummy_xmit").st_size) continue;
    EXPECT_THAT(each.text, testing::Not(testing::ContainsRegex("^(lock|xchg|cli|.fence)")));
    if (!each.import.empty()) used.insert(each.import);
  }
  EXPECT_THAT(used, testing::UnorderedElementsAre("__fentry__", "this_cpu_off", "skb_clone_tx_timestamp",
                                                  "skb_tstamp_tx", "consume_skb", "__x86_return_thunk"));
}

// Another processor may sum the counters while this one adds to them. With the bytes counted first, a packet
// that it finds counted has its bytes counted too. Nothing in the processor reorders two stores, so this is
// the order that another processor sees.
TEST_F(ModuleCode, TransmittingCountsThePacketsBytesBeforeThePacket) {
  const host::elf_symbol& xmit = functions.at("dummy_xmit");
  std::vector<std::pair<ZydisRegister, i64>> stores;  // base and displacement, in the order of the code
  for (const auto& [at, each] : code) {
    if (at - location_of(xmit) >= xmit.st_size) continue;
    for (const ZydisDecodedOperand& operand : std::span(each.operands, each.info.operand_count_visible))
      if (operand.type == ZYDIS_OPERAND_TYPE_MEMORY &&
          (operand.actions & ZYDIS_OPERAND_ACTION_MASK_WRITE) != 0)
        stores.emplace_back(operand.mem.base, operand.mem.disp.value);
  }
  ASSERT_THAT(stores, testing::SizeIs(2));
  EXPECT_EQ(stores[0].first, stores[1].first);
  EXPECT_EQ(stores[0].second, offsetof(pcpu_lstats, bytes));
  EXPECT_EQ(stores[1].second, offsetof(pcpu_lstats, packets));
}

}  // namespace
}  // namespace boot::test
