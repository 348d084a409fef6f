// Refusing an unsuitable processor, and repairing one that only seems so.
#include <gmock/gmock.h>

#include "setup/cpu_feature_names.h"
#include "tests/fakes/bios.h"

namespace boot {
namespace {

using fake::cpu;

constexpr u32 CX8 = bit(8), SSE = bit(25), SSE2 = bit(26);
const std::string REFUSAL = "Unable to boot - please use a kernel appropriate for your CPU.\n";

std::string lacking(const std::string& names) {
  return "This kernel requires the following features not present on the CPU:\n" + names + "\n" + REFUSAL;
}

TEST(CpuCheck, NamesAProcessorWithoutLongMode) {
  const struct {
    u64 fixed_flags;
    u32 family;
    const char* name;
  } cases[] = {{bit(18) | bit(21), 0, "i386"},
               {bit(21), 0, "i486"},
               {0, 5, "i586"},
               {0, 6, "i686"},
               {0, 15, "i686"},
               {0, 11, "i1186"}};
  for (auto [fixed_flags, family, name] : cases) {
    fake::bios machine;
    cpu().changeable_flags &= ~fixed_flags;
    cpu().cpuid[{1, 0}].eax = family << 8;
    cpu().cpuid[{0x80000001, 0}].edx = 0;
    EXPECT_TRUE(fake::halts([&] { machine.run(); }));
    EXPECT_EQ(machine.console(), "This kernel requires an x86-64 CPU, but only detected an " +
                                     std::string(name) + " CPU.\n" + REFUSAL);
    EXPECT_EQ(machine.count_calls(0x10), machine.calls.size());
  }
}

// The processor has only the one register, so touching another vendor's is refused.
TEST(CpuCheck, TriesTheVendorsRepairAndListsWhatStaysMissing) {
  const struct {
    const char* vendor;
    u32 model, hidden;
    u32 msr;
    std::vector<u64> writes;
    u32 revealed;  // by the first write
    std::string message;
  } cases[] = {
      {"GenuineIntel", 6, SSE2, 0, {}, 0, lacking("sse2 ")},
      {"GenuineIntel", 6, U32_MAX, 0, {}, 0, lacking("fpu pse msr pae cx8 cmov fxsr sse sse2 ")},
      {"AuthenticAMD", 6, SSE | SSE2, 0xc0010015, {0x500000001}, SSE | SSE2, ""},
      {"AuthenticAMD", 6, SSE | SSE2, 0xc0010015, {0x500000001}, SSE, lacking("sse2 ")},
      {"AuthenticAMD", 6, SSE | CX8, 0, {}, 0, lacking("cx8 sse ")},
      {"AuthenticAMD", 6, 0, 0, {}, 0, ""},
      {"CentaurHauls", 6, CX8, 0x1107, {0x500008083}, 0, ""},
      {"CentaurHauls", 5, CX8, 0, {}, 0, lacking("cx8 ")},
      {"CentaurHauls", 6, CX8 | SSE, 0, {}, 0, lacking("cx8 sse ")},
      {"GenuineTMx86", 6, CX8 | SSE, 0x80860004, {0x5ffffffff, 0x500008001}, CX8 | SSE, ""},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(&row - cases);
    fake::bios machine;
    cpu().cpuid[{0, 0}] = {1, load<u32>(row.vendor), load<u32>(row.vendor + 8), load<u32>(row.vendor + 4)};
    arch::cpuid_result& leaf = cpu().cpuid[{1, 0}];
    leaf.eax = 0x600 | row.model << 4;
    leaf.edx &= ~row.hidden;
    cpu().msrs[row.msr] = 0x500008001;
    std::vector<u64> writes;
    cpu().after_msr_write = [&](u32, u64 value) {
      writes.push_back(value);
      leaf.edx ^= row.revealed;
    };
    EXPECT_EQ(fake::halts([&] { machine.run(); }), !row.message.empty());
    EXPECT_EQ(machine.console(), row.message);
    EXPECT_EQ(writes, row.writes);
  }
}

TEST(CpuCheck, A32BitProcessorGetsNoRepair) {
  fake::bios machine;
  cpu().cpuid[{0, 0}] = {1, fourcc("Auth"), fourcc("cAMD"), fourcc("enti")};
  cpu().cpuid[{1, 0}].edx &= ~SSE;
  cpu().cpuid[{0x80000001, 0}].edx = 0;
  cpu().after_msr_write = [](u32 msr, u64) { ADD_FAILURE() << host::hex(msr); };
  EXPECT_TRUE(fake::halts([&] { machine.run(); }));
}

TEST(CpuCheck, TheWalkOverTheNamesPassesGapsAndStopsAtTheEnd) {
  setup::feature_name_walk names;
  const std::pair<int, std::string> cases[] = {{1, ""},       {3, "pse"}, {61, "lm"},
                                               {116, "nopl"}, {117, ""},  {959, ""}};
  for (const auto& [feature, name] : cases) EXPECT_EQ(names.find(feature), name);
}

}  // namespace
}  // namespace boot
