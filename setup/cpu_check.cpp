// Whether the processor can run the kernel.
#include "setup/cpu_check.h"

#include "arch/cpu.h"
#include "setup/console.h"
#include "setup/cpu_feature_names.h"
#include "setup/format.h"
#include "unpacker/runtime/string.h"

namespace boot::setup {
namespace {

constexpr int LEVEL_LONG_MODE = 64;

template <typename... Features>
constexpr u32 mask_of(Features... features) {
  return (low32(bit(features % 32)) | ...);
}

// The same words as the check of the protected-mode entry, which tests SSE apart from the rest.
static_assert((REQUIRED_BASIC_FEATURES & REQUIRED_SSE_FEATURES) == 0);
constexpr auto required_cpu_flags = [] {
  struct {
    u32 words[CPU_FEATURE_WORDS];
  } required{};
  required.words[FEATURES_1_EDX] = REQUIRED_BASIC_FEATURES | REQUIRED_SSE_FEATURES;
  required.words[FEATURES_EXTENDED_EDX] = REQUIRED_EXTENDED_FEATURES;
  return required;
}();

u32 cpu_missing_flags[CPU_FEATURE_WORDS];

// Recomputes `cpu_missing_flags`, and returns one bit for each of its words that is not 0.
u32 cpu_flags_missing() {
  u32 words = 0;
  for (unsigned i = 0; i < CPU_FEATURE_WORDS; i++) {
    cpu_missing_flags[i] = required_cpu_flags.words[i] & ~cpu_info.flags[i];
    if (cpu_missing_flags[i] != 0) words |= 1U << i;
  }
  return words;
}

void setup_probe_cpu_features() {
  memset(cpu_info.flags, 0, sizeof cpu_info.flags);
  cpu_info.level = eflags_bits_toggle(EFLAGS_ALIGNMENT_CHECK) ? 4 : 3;
  read_cpu_features(cpu_info);
  if (cpu_info.has(FEATURE_LM)) cpu_info.level = LEVEL_LONG_MODE;
}

bool made_by(const char* vendor) { return memcmp(cpu_info.vendor, vendor, sizeof cpu_info.vendor) == 0; }
bool lacks_only(u32 mask) { return (cpu_missing_flags[FEATURES_1_EDX] & ~mask) == 0; }
void read_basic_features_again() { cpu_info.flags[FEATURES_1_EDX] = arch::cpuid(1).edx; }

void enable_amd_sse() {
  constexpr u32 MSR_HARDWARE_CONFIGURATION = 0xc0010015;
  constexpr u64 SSE_DISABLED = bit(15);
  arch::write_msr(MSR_HARDWARE_CONFIGURATION, arch::read_msr(MSR_HARDWARE_CONFIGURATION) & ~SSE_DISABLED);
  read_basic_features_again();
}

void enable_centaur_cx8() {
  constexpr u32 MSR_FEATURE_CONTROL = 0x1107;
  constexpr u64 CX8_AND_GLOBAL_PAGES = bit(1) | bit(7);
  arch::write_msr(MSR_FEATURE_CONTROL, arch::read_msr(MSR_FEATURE_CONTROL) | CX8_AND_GLOBAL_PAGES);
  cpu_info.set(FEATURE_CX8);
}

// The features are there, and only hidden from CPUID.
void look_behind_transmeta_mask() {
  constexpr u32 MSR_CPUID_MASK = 0x80860004;
  const u64 saved = arch::read_msr(MSR_CPUID_MASK);
  arch::write_msr(MSR_CPUID_MASK, saved | U32_MAX);
  read_basic_features_again();
  arch::write_msr(MSR_CPUID_MASK, saved);
}

void apply_vendor_repair() {
  if (lacks_only(REQUIRED_SSE_FEATURES) && made_by("AuthenticAMD"))
    enable_amd_sse();
  else if (lacks_only(mask_of(FEATURE_CX8)) && made_by("CentaurHauls") && cpu_info.model >= 6)
    enable_centaur_cx8();
  else if (made_by("GenuineTMx86"))
    look_behind_transmeta_mask();
}

const char* level_name(int level) {
  static char name[sizeof "i1486"];
  if (level == LEVEL_LONG_MODE) return "x86-64";
  setup_sprintf(name, sizeof name, "i%d86", level == 15 ? 6 : level);
  return name;
}

void print_features(const u32* words) {
  feature_name_walk names;
  for (int word = 0; word < int{CPU_FEATURE_WORDS}; word++) {
    for (int position = 0; position < 32; position++) {
      if ((words[word] >> position & 1) == 0) continue;
      if (const char* name = names.find(word * 32 + position); *name != '\0')
        setup_printf("%s ", name);
      else
        setup_printf("%d:%d ", word, position);
    }
  }
  setup_putchar('\n');
}

}  // namespace

cpu_features cpu_info;

int cpu_check(int* level, int* required_level, u32** missing) {
  setup_probe_cpu_features();
  if (cpu_flags_missing() == bit(FEATURES_1_EDX)) apply_vendor_repair();
  const bool complete = cpu_flags_missing() == 0;

  if (level != nullptr) *level = cpu_info.level;
  if (required_level != nullptr) *required_level = LEVEL_LONG_MODE;
  if (missing != nullptr) *missing = complete ? nullptr : cpu_missing_flags;
  return complete && cpu_info.level >= LEVEL_LONG_MODE ? 0 : -1;
}

int cpu_validate() {
  int level, required_level;
  u32* missing;
  cpu_check(&level, &required_level, &missing);
  if (level < required_level) {
    setup_printf("This kernel requires an %s CPU, ", level_name(required_level));
    setup_printf("but only detected an %s CPU.\n", level_name(level));
    return -1;
  }
  if (missing == nullptr) return 0;
  setup_puts("This kernel requires the following features not present on the CPU:\n");
  print_features(missing);
  return -1;
}

}  // namespace boot::setup
