// The places in the module's code that the kernel patches.
#include "modules/dummy/finish/code_sites.h"

#include <algorithm>

#include "kernel/module_file.h"

namespace boot::host {
namespace {

constexpr u8 OPCODE_NOP = 0x90;
constexpr u8 OPCODE_CALL = 0xe8;
constexpr u8 OPCODE_JUMP = 0xe9;

// The sites of one branch, whose relocation patches the four bytes after its opcode.
void add_branch(object& module, const std::string& section, const object_relocation& branch) {
  const place instruction{section, branch.offset - 1};
  const u8 opcode = module.sections[section].contents.at(instruction.offset);
  if (opcode != OPCODE_CALL && opcode != OPCODE_JUMP)
    throw failure("the branch to " + branch.symbol + " is conditional, so the kernel could not patch it");

  if (opcode == OPCODE_CALL) add_site(module.sections[".call_sites"], instruction);
  if (branch.symbol == "__x86_return_thunk") add_site(module.sections[".return_sites"], instruction);
  if (branch.symbol.starts_with("__SCT__")) add_site(module.sections[".static_call_sites"], instruction);
}

}  // namespace

void add_site(object_section& table, const place& instruction) {
  table.alignment = alignof(code_site);
  table.relocations.push_back(
      {table.contents.size(), R_X86_64_PC32, instruction.section, static_cast<i64>(instruction.offset)});
  append(table.contents, record_bytes(code_site{}));
}

// Every function has a section of its own while it is compiled, so no branch out of one is without its
// relocation. The assembler uses this type for branches alone.
void add_branch_sites(object& module) {
  for (const auto& [name, section] : module.sections)
    for (const object_relocation& relocation : section.relocations)
      if (relocation.type == R_X86_64_PLT32) add_branch(module, name, relocation);
}

void add_prefix_symbols(object& module) {
  for (const object_symbol& function : module.functions()) {
    const place prefix{function.at.section, function.at.offset - FUNCTION_PREFIX_SIZE};
    const byte_span code = module.sections[prefix.section].contents;
    if (function.at.offset < FUNCTION_PREFIX_SIZE ||
        std::ranges::count(slice(code, prefix.offset, FUNCTION_PREFIX_SIZE), OPCODE_NOP) !=
            FUNCTION_PREFIX_SIZE)
      throw failure(function.name + " has no patchable prefix");
    module.symbols.push_back(
        {"__pfx_" + function.name, prefix, FUNCTION_PREFIX_SIZE, STT_FUNC, function.global});
  }
}

}  // namespace boot::host
