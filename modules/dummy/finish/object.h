// A relocatable object in a form that is easy to add to: its parts refer to each other by name.
#pragma once

#include "image/elf_file.h"

namespace boot::host {

// A byte of a section.
struct place {
  std::string section;
  u64 offset;

  bool operator==(const place&) const = default;
};

struct object_symbol {
  std::string name;
  place at;  // an import is in no section
  u64 size;
  u8 type;
  bool global;

  [[nodiscard]] bool is_import() const { return at.section.empty(); }
};

struct object_relocation {
  u64 offset;
  u32 type;
  std::string symbol;  // or a section
  i64 addend;
};

struct object_section {
  u32 type = SHT_PROGBITS;
  u64 flags = SHF_ALLOC;
  u64 alignment = 1;
  u64 entry_size = 0;
  bytes contents;
  std::vector<object_relocation> relocations;
};

struct object {
  std::map<std::string, object_section> sections;
  std::vector<object_symbol> symbols;

  // In the order of their places, aliases included.
  [[nodiscard]] std::vector<object_symbol> functions() const;
};

// Keeps the sections that are loaded, and their symbols.
object read_object(const elf_file& file);

// `order` is the order in the file. It must name every section, as well as .symtab, .strtab and .shstrtab.
bytes write_object(const object& module, const std::vector<std::string>& order);

inline void append_string(bytes& to, const std::string& text) {
  append(to, bytes_of({text.c_str(), text.size() + 1}));
}

}  // namespace boot::host
