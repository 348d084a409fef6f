// The attribute tables, built from the opcode maps at compile time, and the lookups in them.
#include "coco/insn/attributes.h"

#include "coco/insn/opcode_maps.h"

namespace boot {
namespace {

using namespace inat;

constexpr unsigned OPCODES = 256;
constexpr unsigned GROUP_MEMBERS = 8;
constexpr unsigned ESCAPE_IDS = 4;
constexpr unsigned MAP_IDS = 32;
constexpr unsigned GROUP_IDS = 32;

// Few of the thousands of attribute words differ, so a table holds one-byte indices into a list of those.
using word_index = u8;

// A list that grows while the tables are built. One that is too short does not compile.
template <typename T, size_t CAPACITY>
struct list {
  T items[CAPACITY];
  unsigned count;

  [[nodiscard]] constexpr bool full() const { return count == CAPACITY; }
};

// The table of one map or group under one last prefix.
template <unsigned ENTRIES>
struct table {
  u8 id;
  u8 lpfx_id;
  word_index entries[ENTRIES];
};

// The words of one map or group under every last prefix.
template <unsigned ENTRIES>
struct sheet {
  insn_attr_t words[INAT_LAST_PREFIX_IDS][ENTRIES];
  u8 prefixes_used;

  constexpr void add(const opcode_range& range) {
    prefixes_used |= range.prefixes;
    for (unsigned lpfx_id = 0; lpfx_id < INAT_LAST_PREFIX_IDS; lpfx_id++) {
      if (!(range.prefixes & bit(lpfx_id))) continue;
      for (unsigned entry = range.first; entry <= range.last; entry++) {
        words[lpfx_id][entry] |= range.attr;
        if (lpfx_id != 0) words[0][entry] |= has_variants;
      }
      prefixes_used |= NP;
    }
  }
};

struct attr_tables {
  list<insn_attr_t, 128> words;
  word_index primary[OPCODES];
  list<table<OPCODES>, 27> maps;
  list<table<GROUP_MEMBERS>, 32> groups;

  constexpr word_index index_of(insn_attr_t word) {
    for (unsigned i = 0; i < words.count; i++)
      if (words.items[i] == word) return i;
    words.items[words.count] = word;
    return words.count++;
  }

  template <unsigned ENTRIES, size_t CAPACITY>
  constexpr void add(list<table<ENTRIES>, CAPACITY>& tables, u8 id, const sheet<ENTRIES>& source) {
    for (u8 lpfx_id = 0; lpfx_id < INAT_LAST_PREFIX_IDS; lpfx_id++) {
      if (!(source.prefixes_used & bit(lpfx_id))) continue;
      auto& added = tables.items[tables.count++] = {id, lpfx_id};
      for (unsigned i = 0; i < ENTRIES; i++) added.entries[i] = index_of(source.words[lpfx_id][i]);
    }
  }

  template <size_t N>
  constexpr void add_map(u8 map, const opcode_range (&ranges)[N]) {
    sheet<OPCODES> source{};
    for (const opcode_range& range : ranges) source.add(range);
    add(maps, map, source);
  }

  constexpr void add_group(u8 id) {
    sheet<GROUP_MEMBERS> source{};
    for (const group_range& range : GROUPS)
      if (range.id == id) source.add(range.members);
    add(groups, id, source);
  }
};

constexpr attr_tables build_tables() {
  attr_tables tables{};
  tables.index_of(0);
  for (auto [first, last, attr] : PRIMARY_MAP)
    for (unsigned opcode = first; opcode <= last; opcode++) tables.primary[opcode] = tables.index_of(attr);
  tables.add_map(1, MAP_0F);
  tables.add_map(2, MAP_0F38);
  tables.add_map(3, MAP_0F3A);
  tables.add_map(4, MAP_4);
  tables.add_map(5, MAP_5);
  tables.add_map(6, MAP_6);
  tables.add_map(7, MAP_7);
  for (u8 id = 0; id < GROUP_IDS; id++) tables.add_group(id);
  return tables;
}

constexpr attr_tables insn_attr_tables = build_tables();
static_assert(insn_attr_tables.maps.full() && insn_attr_tables.groups.full());

// One table for each last-prefix id, or null where there are no attributes.
using table_row = const word_index* [INAT_LAST_PREFIX_IDS];

table_row insn_escape_tables[ESCAPE_IDS];
table_row insn_map_tables[MAP_IDS];
table_row insn_group_tables[GROUP_IDS];

insn_attr_t word_in(const word_index* entries, unsigned entry) {
  return entries ? insn_attr_tables.words.items[entries[entry]] : 0;
}

insn_attr_t variant_in(const table_row& row, unsigned entry, unsigned lpfx_id) {
  const insn_attr_t attr = word_in(row[0], entry);
  return attr & has_variants ? word_in(row[lpfx_id], entry) : attr;
}

}  // namespace

void inat_init_tables() {
  for (const auto& [id, lpfx_id, entries] : insn_attr_tables.maps.items) {
    insn_map_tables[id][lpfx_id] = entries;
    if (id < ESCAPE_IDS) insn_escape_tables[id][lpfx_id] = entries;
  }
  for (const auto& [id, lpfx_id, entries] : insn_attr_tables.groups.items)
    insn_group_tables[id][lpfx_id] = entries;
}

insn_attr_t inat_get_opcode_attribute(insn_byte_t opcode) {
  return word_in(insn_attr_tables.primary, opcode);
}

insn_attr_t inat_get_escape_attribute(insn_byte_t opcode, unsigned lpfx_id, insn_attr_t esc_attr) {
  return variant_in(insn_escape_tables[escape_id.of(esc_attr)], opcode, lpfx_id);
}

insn_attr_t inat_get_group_attribute(insn_byte_t modrm, unsigned lpfx_id, insn_attr_t grp_attr) {
  const unsigned reg = modrm >> 3 & 7;
  return (grp_attr & ~group_id.mask()) | variant_in(insn_group_tables[group_id.of(grp_attr)], reg, lpfx_id);
}

insn_attr_t inat_get_avx_attribute(insn_byte_t opcode, unsigned vex_m, unsigned vex_p) {
  if (vex_m >= MAP_IDS || vex_p >= INAT_LAST_PREFIX_IDS) return 0;
  const table_row& row = insn_map_tables[vex_m];
  const insn_attr_t attr = word_in(row[0], opcode);
  // Here pp is part of the opcode and never a prefix to ignore. A group has its own tables for it.
  return group_id.of(attr) != 0 ? attr : word_in(row[vex_p], opcode);
}

}  // namespace boot
