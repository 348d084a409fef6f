// The table of feature names.
#include "setup/cpu_feature_names.h"

#include "unpacker/runtime/string.h"

namespace boot::setup {
namespace {

constexpr int LAST_FEATURE = CPU_FEATURE_WORDS * 32 - 1;

// In rising order. No walk gets past the last.
constexpr struct {
  int feature;
  const char* name;
} NAMES[] = {
    {FEATURE_FPU, "fpu"},   {FEATURE_PSE, "pse"},   {FEATURE_MSR, "msr"},   {FEATURE_PAE, "pae"},
    {FEATURE_CX8, "cx8"},   {FEATURE_CMOV, "cmov"}, {FEATURE_FXSR, "fxsr"}, {FEATURE_SSE, "sse"},
    {FEATURE_SSE2, "sse2"}, {FEATURE_LM, "lm"},     {FEATURE_NOPL, "nopl"}, {LAST_FEATURE, ""},
};

constexpr bool names_every_bit(unsigned word, u32 mask) {
  for (auto [feature, name] : NAMES)
    if (feature / 32 == static_cast<int>(word) && *name != '\0') mask &= ~(u32{1} << feature % 32);
  return mask == 0;
}

// A processor that lacks a required feature is told its name.
static_assert(names_every_bit(FEATURES_1_EDX, REQUIRED_BASIC_FEATURES | REQUIRED_SSE_FEATURES));
static_assert(names_every_bit(FEATURES_EXTENDED_EDX, REQUIRED_EXTENDED_FEATURES));

// A packed entry is the word, the bit, and the name with its terminator.
constexpr size_t NAME_OFFSET = 2;

template <typename Put>
constexpr void pack_names(Put put) {
  for (auto [feature, name] : NAMES) {
    put(feature / 32);
    put(feature % 32);
    while (*name != '\0') put(*name++);
    put('\0');
  }
}

constexpr size_t packed_size() {
  size_t size = 0;
  pack_names([&](int) { size++; });
  return size;
}

constexpr auto cpu_feature_names = [] {
  struct {
    char bytes[packed_size()];
  } table{};
  char* next = table.bytes;
  pack_names([&](int byte) { *next++ = static_cast<char>(byte); });
  return table;
}();

}  // namespace

const char* feature_name_walk::find(int feature) {
  for (;;) {
    const char* entry = cpu_feature_names.bytes + offset_;
    const int reached = entry[0] * 32 + entry[1];
    if (reached >= feature) return reached == feature ? entry + NAME_OFFSET : "";
    offset_ += NAME_OFFSET + strlen(entry + NAME_OFFSET) + 1;
  }
}

}  // namespace boot::setup
