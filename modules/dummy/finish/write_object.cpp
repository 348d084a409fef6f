// Writing the module's ELF image.
#include <algorithm>

#include "modules/dummy/finish/object.h"

namespace boot::host {
namespace {

// These end the table of section headers, wherever their contents lie in the file.
constexpr const char* TABLES[] = {".symtab", ".strtab", ".shstrtab"};

class object_writer {
 public:
  object_writer(const object& module, const std::vector<std::string>& order) : sections_(module.sections) {
    for (const auto& [name, section] : sections_)
      if (std::ranges::count(order, name) == 0) throw failure("the section " + name + " has no place");
    for (const std::string& name : order) {
      if (std::ranges::count(TABLES, name) == 0 && !sections_.contains(name))
        throw failure("there is no section " + name);
      file_order_.push_back(name);
      if (sections_.contains(name) && !sections_[name].relocations.empty())
        file_order_.push_back(".rela" + name);
    }
    number_sections();
    add_symbol_table(module);
    for (const auto& [name, section] : module.sections)
      if (!section.relocations.empty()) add_relocation_table(name, section);
    add_section_names();
  }

  bytes write() {
    bytes file(sizeof(Elf64_Ehdr));
    for (const std::string& name : file_order_) place_section(file, sections_[name], header_of(name));
    file.resize(align_up(file.size(), alignof(Elf64_Shdr)));
    overwrite(file, 0, record_bytes(file_header(file.size())));
    for (const Elf64_Shdr& header : headers_) append(file, record_bytes(header));
    return file;
  }

 private:
  Elf64_Shdr& header_of(const std::string& name) { return headers_[section_numbers_.at(name)]; }

  void number_sections() {
    const auto number = [&](const std::string& name) {
      section_numbers_[name] = headers_.size();
      headers_.emplace_back();
    };
    number("");
    for (const std::string& name : file_order_)
      if (std::ranges::count(TABLES, name) == 0) number(name);
    for (const char* name : TABLES) number(name);
  }

  // Local symbols must come first.
  void add_symbol_table(const object& module) {
    object_section& names = sections_[".strtab"] = {SHT_STRTAB, 0, 1, 0, {0}};
    object_section& table = sections_[".symtab"] = {SHT_SYMTAB, 0, 8, sizeof(Elf64_Sym)};
    const auto add = [&](const object_symbol& symbol) {
      const bool named = !symbol.name.empty() && symbol.type != STT_SECTION;
      const Elf64_Sym record{
          .st_name = named ? low32(names.contents.size()) : 0,
          .st_info = u8(ELF64_ST_INFO(symbol.global ? STB_GLOBAL : STB_LOCAL, symbol.type)),
          .st_shndx = section_numbers_.at(symbol.at.section),
          .st_value = symbol.at.offset,
          .st_size = symbol.size};
      if (named) append_string(names.contents, symbol.name);
      symbol_numbers_[symbol.name] = table.contents.size() / sizeof record;
      append(table.contents, record_bytes(record));
    };

    add({});
    for (const auto& [name, section] : module.sections)
      if ((section.flags & SHF_ALLOC) != 0) add({.name = name, .at = {name}, .type = STT_SECTION});
    for (const object_symbol& symbol : module.symbols)
      if (!symbol.global) add(symbol);
    header_of(".symtab").sh_info = table.contents.size() / sizeof(Elf64_Sym);
    header_of(".symtab").sh_link = section_numbers_.at(".strtab");
    for (const object_symbol& symbol : module.symbols)
      if (symbol.global) add(symbol);
  }

  void add_relocation_table(const std::string& patched, const object_section& section) {
    const std::string name = ".rela" + patched;
    object_section& table = sections_[name] = {SHT_RELA, SHF_INFO_LINK, 8, sizeof(Elf64_Rela)};
    for (const auto& [offset, type, symbol, addend] : section.relocations)
      append(table.contents,
             record_bytes(Elf64_Rela{offset, join64(symbol_numbers_.at(symbol), type), addend}));
    header_of(name).sh_link = section_numbers_.at(".symtab");
    header_of(name).sh_info = section_numbers_.at(patched);
  }

  void add_section_names() {
    object_section& names = sections_[".shstrtab"] = {SHT_STRTAB, 0, 1, 0, {0}};
    for (const std::string& name : file_order_) {
      header_of(name).sh_name = names.contents.size();
      append_string(names.contents, name);
    }
  }

  static void place_section(bytes& file, const object_section& section, Elf64_Shdr& header) {
    file.resize(align_up(file.size(), section.alignment));
    header.sh_type = section.type;
    header.sh_flags = section.flags;
    header.sh_offset = file.size();
    header.sh_size = section.contents.size();
    header.sh_addralign = section.alignment;
    header.sh_entsize = section.entry_size;
    if (section.type != SHT_NOBITS) append(file, section.contents);
  }

  [[nodiscard]] Elf64_Ehdr file_header(u64 headers_offset) const {
    return {.e_ident = {ELFMAG0, ELFMAG1, ELFMAG2, ELFMAG3, ELFCLASS64, ELFDATA2LSB, EV_CURRENT},
            .e_type = ET_REL,
            .e_machine = EM_X86_64,
            .e_version = EV_CURRENT,
            .e_shoff = headers_offset,
            .e_ehsize = sizeof(Elf64_Ehdr),
            .e_shentsize = sizeof(Elf64_Shdr),
            .e_shnum = static_cast<u16>(headers_.size()),
            .e_shstrndx = section_numbers_.at(".shstrtab")};
  }

  std::map<std::string, object_section> sections_;
  std::vector<std::string> file_order_;
  std::vector<Elf64_Shdr> headers_;
  std::map<std::string, u16> section_numbers_;
  std::map<std::string, u32> symbol_numbers_;
};

}  // namespace

bytes write_object(const object& module, const std::vector<std::string>& order) {
  return object_writer(module, order).write();
}

}  // namespace boot::host
