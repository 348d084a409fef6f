// Reading the compiled module.
#include "modules/dummy/finish/object.h"

#include <algorithm>
#include <set>

namespace boot::host {
namespace {

bool is_loaded(const elf_section& section) { return (section.sh_flags & SHF_ALLOC) != 0; }

object_section read_section(const elf_file& file, const elf_section& section) {
  // Flags that tie a section to another by its number have done their work in the link.
  constexpr u64 KEPT_FLAGS = SHF_ALLOC | SHF_WRITE | SHF_EXECINSTR | SHF_MERGE | SHF_STRINGS;
  object_section result{section.sh_type, section.sh_flags & KEPT_FLAGS, max<u64>(section.sh_addralign, 1),
                        section.sh_entsize};
  append(result.contents, file.contents(section));
  result.contents.resize(section.sh_size);
  return result;
}

std::string name_of(const elf_file& file, const elf_symbol& symbol) {
  return GELF_ST_TYPE(symbol.st_info) == STT_SECTION ? file.sections().at(symbol.st_shndx).name : symbol.name;
}

std::vector<object_symbol> read_symbols(const elf_file& file) {
  std::vector<object_symbol> symbols;
  std::set<std::string> names;
  for (const elf_symbol& symbol : file.symbols()) {
    const u8 type = GELF_ST_TYPE(symbol.st_info);
    if (symbol.name.empty() || type == STT_FILE) continue;
    const elf_section& section = file.sections().at(symbol.st_shndx);
    if (symbol.st_shndx != SHN_UNDEF && !is_loaded(section)) continue;
    if (!names.insert(symbol.name).second) throw failure("two symbols are called " + symbol.name);
    const bool global = GELF_ST_BIND(symbol.st_info) != STB_LOCAL;
    symbols.push_back({symbol.name, {section.name, symbol.st_value}, symbol.st_size, type, global});
  }
  return symbols;
}

}  // namespace

std::vector<object_symbol> object::functions() const {
  std::vector<object_symbol> found;
  for (const object_symbol& symbol : symbols)
    if (symbol.type == STT_FUNC) found.push_back(symbol);
  std::ranges::stable_sort(
      found, {}, [](const object_symbol& each) { return std::tie(each.at.section, each.at.offset); });
  return found;
}

object read_object(const elf_file& file) {
  if (file.header().e_type != ET_REL || file.header().e_machine != EM_X86_64)
    throw failure("not a relocatable object for x86-64");
  object module{.symbols = read_symbols(file)};
  for (const elf_section& section : file.sections())
    if (is_loaded(section)) module.sections[section.name] = read_section(file, section);

  const std::vector<elf_symbol> symbols = file.symbols();
  for (const elf_section& section : file.sections()) {
    if (section.sh_type != SHT_RELA || !is_loaded(file.sections().at(section.sh_info))) continue;
    for (const GElf_Rela& record : file.relocations(section))
      module.sections[file.sections()[section.sh_info].name].relocations.push_back(
          {record.r_offset, low32(record.r_info), name_of(file, symbols.at(GELF_R_SYM(record.r_info))),
           record.r_addend});
  }
  return module;
}

}  // namespace boot::host
