// An ELF file in memory, read through libelf. Whatever is wrong with it becomes a `failure`.
#pragma once

#include <gelf.h>

#include <memory>
#include <optional>

#include "image/host.h"

namespace boot::host {

struct elf_section : GElf_Shdr {
  std::string name;
  size_t index;
};

struct elf_symbol : GElf_Sym {
  std::string name;
};

class elf_file {
 public:
  explicit elf_file(bytes data);

  [[nodiscard]] const bytes& data() const { return data_; }
  [[nodiscard]] const GElf_Ehdr& header() const { return header_; }
  [[nodiscard]] const std::vector<GElf_Phdr>& segments() const { return segments_; }
  [[nodiscard]] const std::vector<elf_section>& sections() const { return sections_; }

  // Null if there is none.
  [[nodiscard]] const elf_section* find_section(std::string_view name) const;

  // Empty for a section that takes no room in the file.
  [[nodiscard]] byte_span contents(const elf_section& section) const;

  // In the order of the symbol table; empty without one.
  [[nodiscard]] std::vector<elf_symbol> symbols() const;
  [[nodiscard]] u64 symbol_value(std::string_view name) const;

  // The records of an SHT_RELA section.
  [[nodiscard]] std::vector<GElf_Rela> relocations(const elf_section& section) const;

 private:
  void read_segments();
  void read_sections();
  [[nodiscard]] Elf_Data* table_of(const elf_section& section) const;
  [[nodiscard]] std::string string_at(size_t table_index, size_t offset) const;

  bytes data_;
  std::unique_ptr<Elf, int (*)(Elf*)> elf_{nullptr, elf_end};
  GElf_Ehdr header_{};
  std::vector<GElf_Phdr> segments_;
  std::vector<elf_section> sections_;
};

elf_file read_elf(const path& file);

}  // namespace boot::host
