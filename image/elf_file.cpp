// An ELF file in memory, read through libelf.
#include "image/elf_file.h"

#include <cstring>

namespace boot::host {
namespace {

template <typename T>
T* checked(T* result) {
  if (result == nullptr) throw failure(std::string("malformed ELF file: ") + elf_errmsg(-1));
  return result;
}

}  // namespace

elf_file::elf_file(bytes data) : data_(std::move(data)) {
  if (data_.size() < SELFMAG || std::memcmp(data_.data(), ELFMAG, SELFMAG) != 0)
    throw failure("not an ELF file: give the kernel as the linker wrote it");
  slice(data_, 0, sizeof(Elf64_Ehdr));
  elf_version(EV_CURRENT);
  elf_.reset(checked(elf_memory(reinterpret_cast<char*>(data_.data()), data_.size())));
  checked(gelf_getehdr(elf_.get(), &header_));
  read_segments();
  read_sections();
}

// libelf quietly shortens a table that runs past the end of the file, hence the calls of `slice`.
void elf_file::read_segments() {
  slice(data_, header_.e_phoff, header_.e_phnum * gelf_fsize(elf_.get(), ELF_T_PHDR, 1, EV_CURRENT));
  for (int i = 0; i < header_.e_phnum; i++) {
    GElf_Phdr& segment = *checked(gelf_getphdr(elf_.get(), i, &segments_.emplace_back()));
    if (segment.p_filesz != 0) slice(data_, segment.p_offset, segment.p_filesz);
  }
}

void elf_file::read_sections() {
  slice(data_, header_.e_shoff, header_.e_shnum * gelf_fsize(elf_.get(), ELF_T_SHDR, 1, EV_CURRENT));
  size_t count = 0, names = 0;
  if (elf_getshdrnum(elf_.get(), &count) != 0 || elf_getshdrstrndx(elf_.get(), &names) != 0)
    checked<void>(nullptr);
  for (size_t i = 0; i < count; i++) {
    elf_section& section = sections_.emplace_back();
    checked(gelf_getshdr(checked(elf_getscn(elf_.get(), i)), &section));
    section.index = i;
    if (i == SHN_UNDEF) continue;
    section.name = string_at(names, section.sh_name);
    if (section.sh_type != SHT_NOBITS) slice(data_, section.sh_offset, section.sh_size);
  }
}

std::string elf_file::string_at(size_t table_index, size_t offset) const {
  return checked(elf_strptr(elf_.get(), table_index, offset));
}

Elf_Data* elf_file::table_of(const elf_section& section) const {
  return checked(elf_getdata(elf_getscn(elf_.get(), section.index), nullptr));
}

const elf_section* elf_file::find_section(std::string_view name) const {
  for (const elf_section& section : sections_)
    if (section.name == name) return &section;
  return nullptr;
}

byte_span elf_file::contents(const elf_section& section) const {
  return section.sh_type == SHT_NOBITS ? byte_span{} : slice(data_, section.sh_offset, section.sh_size);
}

std::vector<elf_symbol> elf_file::symbols() const {
  std::vector<elf_symbol> symbols;
  for (const elf_section& section : sections_) {
    if (section.sh_type != SHT_SYMTAB) continue;
    Elf_Data* table = table_of(section);
    for (GElf_Sym symbol; gelf_getsym(table, static_cast<int>(symbols.size()), &symbol) != nullptr;)
      symbols.push_back({symbol, string_at(section.sh_link, symbol.st_name)});
    break;
  }
  return symbols;
}

u64 elf_file::symbol_value(std::string_view name) const {
  for (const elf_symbol& symbol : symbols())
    if (symbol.name == name) return symbol.st_value;
  throw failure("no symbol " + std::string(name));
}

std::vector<GElf_Rela> elf_file::relocations(const elf_section& section) const {
  std::vector<GElf_Rela> records;
  Elf_Data* table = table_of(section);
  for (GElf_Rela record; gelf_getrela(table, static_cast<int>(records.size()), &record) != nullptr;)
    records.push_back(record);
  return records;
}

elf_file read_elf(const path& file) {
  bytes data = read_file(file);
  return about_file(file, [&] { return elf_file(std::move(data)); });
}

}  // namespace boot::host
