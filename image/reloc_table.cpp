// Reading, deriving, checking and writing `kernel_reloc_table`.
#include "image/reloc_table.h"

#include <algorithm>
#include <array>

namespace boot::host {
namespace {

using group = std::vector<u32> kernel_reloc_table::*;

constexpr std::array<group, 3> GROUPS_IN_FILE_ORDER = {
    &kernel_reloc_table::absolute64, &kernel_reloc_table::inverse32, &kernel_reloc_table::absolute32};

// Sorts relocation records into groups by asking which of the place and its target move with the kernel.
// The per-CPU segment is linked at address 0 and stays there, although its first copy lies inside the kernel.
class table_builder {
 public:
  table_builder(const elf_file& kernel, const build_constants& constants)
      : kernel_(kernel), symbols_(kernel.symbols()), region_size_(kernel_region_size(constants)) {}

  void add(const elf_section& patched, const GElf_Rela& record) {
    if (GELF_R_SYM(record.r_info) >= symbols_.size()) throw failure("a relocation record names no symbol");
    const elf_symbol& target = symbols_[GELF_R_SYM(record.r_info)];
    if (const group chosen = group_for(record, target)) (table_.*chosen).push_back(word_for(patched, record));
  }

  kernel_reloc_table finish() {
    for (const group each : GROUPS_IN_FILE_ORDER) std::sort((table_.*each).begin(), (table_.*each).end());
    return std::move(table_);
  }

 private:
  // A linker script may give an address inside the kernel an absolute symbol, so those count by their value.
  // The kernel is placed as a region of whole 2 MiB blocks, so an end aligned past `.brk` moves with it.
  [[nodiscard]] bool moves(const elf_symbol& symbol) const {
    if (symbol.st_shndx == SHN_ABS) return symbol.st_value - KERNEL_TEXT_START <= region_size_;
    return symbol.st_shndx != SHN_UNDEF && symbol.st_value >= KERNEL_TEXT_START;
  }

  // Null if the stored value is right wherever the kernel runs.
  [[nodiscard]] group group_for(const GElf_Rela& record, const elf_symbol& target) const {
    // Less KERNEL_MAP_START, a symbol gives a physical link address, which is no address inside the kernel.
    const bool holds_address = moves(target) && target.st_value + record.r_addend >= KERNEL_MAP_START;
    const bool place_moves = record.r_offset >= KERNEL_TEXT_START;
    const bool distance_stays =
        place_moves == moves(target) || (target.st_shndx == SHN_UNDEF && !target.name.empty());
    switch (GELF_R_TYPE(record.r_info)) {
      case R_X86_64_64: return holds_address ? &kernel_reloc_table::absolute64 : nullptr;
      case R_X86_64_32S: return holds_address ? &kernel_reloc_table::absolute32 : nullptr;
      case R_X86_64_PC32:
      case R_X86_64_PLT32:
        if (distance_stays) return nullptr;
        return place_moves ? &kernel_reloc_table::inverse32 : &kernel_reloc_table::absolute32;
      case R_X86_64_PC8:
      case R_X86_64_PC16:
      case R_X86_64_PC64:
        if (distance_stays) return nullptr;
        break;
      case R_X86_64_NONE:
      case R_X86_64_8:
      case R_X86_64_16:
      case R_X86_64_32:  // too narrow for an address inside the kernel
      case R_X86_64_SIZE32:
      case R_X86_64_SIZE64: return nullptr;
      default: break;
    }
    throw failure("the relocation of type " + std::to_string(GELF_R_TYPE(record.r_info)) + " at " +
                  hex(record.r_offset) +
                  " fits no group of the relocation table: build the kernel with -mcmodel=kernel and without "
                  "-fpic or -fpie, or give its table as RELOCS");
  }

  // A place is named by where it is loaded, which is not its own address in the per-CPU segment.
  [[nodiscard]] u32 word_for(const elf_section& patched, const GElf_Rela& record) const {
    // Anywhere else the word would name a place that the record does not patch.
    if (record.r_offset - patched.sh_addr >= patched.sh_size)
      throw failure("the relocation at " + hex(record.r_offset) + " lies outside its section");
    const u64 file_offset = patched.sh_offset + (record.r_offset - patched.sh_addr);
    for (const GElf_Phdr& segment : kernel_.segments())
      if (segment.p_type == PT_LOAD && file_offset - segment.p_offset < segment.p_filesz)
        return low32(KERNEL_MAP_START + segment.p_paddr + (file_offset - segment.p_offset));
    throw failure("the relocation at " + hex(record.r_offset) + " lies outside the loadable segments");
  }

  const elf_file& kernel_;
  std::vector<elf_symbol> symbols_;
  u64 region_size_;
  kernel_reloc_table table_;
};

}  // namespace

kernel_reloc_table parse_reloc_table(byte_span file) {
  const auto refuse = [](const std::string& reason) {
    throw failure(
        "malformed relocation table: " + reason +
        "; it holds a zero word before each of its three groups: the 64-bit places, the inverse 32-bit "
        "places, the 32-bit places");
  };
  if (file.size() % sizeof(u32) != 0) refuse("its size is not a multiple of 4");

  kernel_reloc_table table;
  size_t groups_begun = 0;
  for (size_t offset = 0; offset < file.size(); offset += sizeof(u32)) {
    const u32 word = record_at<u32>(file, offset);
    if (word == 0 && ++groups_begun > GROUPS_IN_FILE_ORDER.size()) refuse("it has more than three groups");
    if (groups_begun == 0) refuse("it does not begin with a zero word");
    if (word != 0) (table.*GROUPS_IN_FILE_ORDER.at(groups_begun - 1)).push_back(word);
  }
  if (groups_begun < GROUPS_IN_FILE_ORDER.size()) refuse("it has fewer than three groups");
  return table;
}

bytes serialize(const kernel_reloc_table& table) {
  bytes file;
  for (const group each : GROUPS_IN_FILE_ORDER) {
    append(file, record_bytes(u32{0}));
    for (const u32 word : table.*each) append(file, record_bytes(word));
  }
  return file;
}

kernel_reloc_table derive_reloc_table(const elf_file& kernel, const build_constants& constants) {
  table_builder builder(kernel, constants);
  bool has_records = false;
  for (const elf_section& section : kernel.sections()) {
    if (section.sh_type != SHT_RELA || section.sh_info >= kernel.sections().size()) continue;
    const elf_section& patched = kernel.sections()[section.sh_info];
    if ((patched.sh_flags & SHF_ALLOC) == 0) continue;
    has_records = true;
    for (const GElf_Rela& record : kernel.relocations(section)) builder.add(patched, record);
  }
  if (!has_records)
    throw failure("no relocation records: link it with --emit-relocs, or give its table as RELOCS");
  return builder.finish();
}

void check_reloc_table(const kernel_reloc_table& table, const build_constants& constants) {
  for (const group each : GROUPS_IN_FILE_ORDER) {
    u32 previous = 0;
    for (const u32 word : table.*each) {
      const u64 offset = reloc_place_offset(word);
      if (offset > constants.kernel_bss_offset)
        throw failure("the relocation at " + hex(KERNEL_TEXT_START + offset) +
                      " lies outside the kernel: a place lies from its first text byte, " +
                      hex(KERNEL_TEXT_START) + ", to the start of .bss, " +
                      hex(KERNEL_TEXT_START + constants.kernel_bss_offset));
      if (word <= previous)
        throw failure("malformed relocation table: a group does not ascend at " + hex(word) +
                      "; sort each group, and list each place once");
      previous = word;
    }
  }
}

}  // namespace boot::host
