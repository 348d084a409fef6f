// A module's file, checked so far that none of its tables and names leads outside of it.
#pragma once

#include "elf64.h"

namespace standin {

using namespace boot;

class module_image {
 public:
  static constexpr unsigned MAX_SECTIONS = 64;

  // Returns null, or what is wrong with the file. Nothing else may be used then.
  [[nodiscard]] const char* open(memory_range file);

  [[nodiscard]] unsigned section_count() const { return header_.e_shnum; }

  // An empty section if there is no such one.
  [[nodiscard]] elf64_section_header section(unsigned index) const;

  // 0, the number of the empty section, if there is none.
  [[nodiscard]] unsigned find_section(const char* name) const;

  [[nodiscard]] const u8* contents(const elf64_section_header& section) const {
    return file_ + section.sh_offset;
  }

  // "" unless a whole string lies there.
  [[nodiscard]] const char* string_at(const elf64_section_header& table, u64 offset) const;

  template <typename Record>
  [[nodiscard]] u64 count(const elf64_section_header& table) const {
    return size_in_file(table) / sizeof(Record);
  }

  template <typename Record>
  [[nodiscard]] Record record(const elf64_section_header& table, u64 index) const {
    return load<Record>(contents(table) + index * sizeof(Record));
  }

  static u64 size_in_file(const elf64_section_header& section) {
    return section.sh_type == ELF_SECTION_ZEROS ? 0 : section.sh_size;
  }

 private:
  const u8* file_ = nullptr;
  elf64_header header_{};
};

inline bool is_elf_file(memory_range file) {
  return file.size >= sizeof ELF_MAGIC && load<u32>(pointer_to(file.start)) == ELF_MAGIC;
}

}  // namespace standin
