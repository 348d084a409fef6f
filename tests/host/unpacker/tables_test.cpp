// Finding the EFI configuration tables, the ACPI root pointer and the SRAT.
#include <gmock/gmock.h>

#include <cstdio>
#include <optional>

#include "tests/fakes/acpi.h"
#include "unpacker/acpi.h"
#include "unpacker/efi_lookup.h"

namespace boot {
namespace {

using fake::cpu;
using fake::memory_affinity;

const host::bytes ACPI_20 = {0x71, 0xe8, 0x68, 0x88, 0xf1, 0xe4, 0xd3, 0x11,
                             0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81};
const host::bytes ACPI_10 = {0x30, 0x2d, 0x9d, 0xeb, 0x88, 0x2d, 0xd3, 0x11,
                             0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d};
const host::bytes OTHER(16, 0x55);
// Differs from ACPI_20 in its last byte alone, so a lookup that compared fewer than 16 bytes would
// take it for the real one.
const host::bytes NEAR_20 = [] {
  host::bytes guid = ACPI_20;
  guid.back()++;
  return guid;
}();

// A machine whose system table lists the first `listed` of these GUIDs, with the table addresses 1, 2, 3 and
// so on.
struct efi_machine : fake::loader {
  // `width` is the size of an address in an entry, 4 or 8. A `listed` below the number of GUIDs
  // leaves valid entries beyond the stated count.
  efi_machine(unsigned width, const std::vector<host::bytes>& guids, std::optional<u32> listed = {}) {
    u8* entry = memory.data() + 0x100;
    store<u32>(memory.data() + (width == 8 ? 0x68 : 0x40), listed.value_or(guids.size()));
    store<u32>(memory.data() + (width == 8 ? 0x70 : 0x44), address_of(entry));
    // An entry is the 16 bytes of a GUID and then the address, i + 1. With width 8 the second
    // entry starts at 0x118 and its address, 2, at 0x128.
    for (u32 i = 0; i < guids.size(); i++, entry += 16 + width)
      store(std::copy_n(guids[i].begin(), 16, entry), i + 1);
    bp.efi_info = {.efi_loader_signature = width == 8 ? fourcc("EL64") : fourcc("EL32"),
                   .efi_systab = memory.address()};
    host::overwrite(cpu().low_memory, 0xe0000, fake::rsdp(0, 0, 0));
  }

  fake::low_pages memory{PAGE_SIZE};
};

TEST(Rsdp, ComesFromTheBlockThenEfiThenTheBios) {
  for (const unsigned width : {4, 8}) {
    // In the first case ACPI_20 wins over the ACPI_10 listed before it, and the earlier of the two
    // ACPI_20 entries gives the address 3. In the fourth the entry exists in memory but lies
    // beyond the count of 1, so the BIOS area answers.
    const struct {
      std::vector<host::bytes> guids;
      std::optional<u32> listed;
      u64 rsdp;
    } cases[] = {
        {{ACPI_10, OTHER, ACPI_20, ACPI_20}, {}, 3},
        {{OTHER, ACPI_10}, {}, 2},
        {{NEAR_20, ACPI_10}, {}, 2},
        {{OTHER, ACPI_20}, 1, 0xe0000},
        {{OTHER}, {}, 0xe0000},
        {{}, {}, 0xe0000},
    };
    for (const auto& [guids, listed, rsdp] : cases) {
      efi_machine machine(width, guids, listed);
      EXPECT_EQ(acpi_find_rsdp(), rsdp) << width;
      machine.bp.acpi_rsdp_addr = 99;
      EXPECT_EQ(acpi_find_rsdp(), 99U);
    }
  }
}

TEST(Rsdp, ALoaderCanReplaceTheTableListOf64BitFirmware) {
  const struct {
    unsigned width;
    u64 tables;
    bool replaced;
  } cases[] = {{8, 0x5000, true}, {8, 0, false}, {4, 0x5000, false}};
  // The address is replaced only for width 8 and a value other than zero. The count still comes
  // from the system table, hence 1 in each case.
  for (auto [width, tables, replaced] : cases) {
    efi_machine machine(width, {OTHER});
    machine.add_setup_data(SETUP_DATA_PCI_ROM, {});
    machine.add_setup_data(SETUP_DATA_EFI_TABLES, host::record_bytes(std::array<u64, 12>{0, 0, tables}));
    u64 address;
    u32 count;
    ASSERT_EQ(efi_config_table_locate(machine.bp, address, count), 0);
    EXPECT_EQ(address, replaced ? tables : machine.memory.address() + 0x100);
    EXPECT_EQ(count, 1U);
  }
}

TEST(Rsdp, NoEfiSignatureMeansNoTables) {
  efi_machine machine(8, {ACPI_20});
  machine.bp.efi_info.efi_loader_signature = fourcc("EL16");
  u64 address = 7;
  u32 count = 7;
  EXPECT_EQ(efi_config_table_locate(machine.bp, address, count), -22);
  EXPECT_EQ(efi_config_table_find(machine.bp, machine.memory.address() + 0x100, 1, {}), 0U);
  EXPECT_EQ(acpi_find_rsdp(), 0xe0000U);
  // With a good signature and no system table, locating reports the same error. acpi_find_rsdp
  // would halt in this state, as the next test shows.
  machine.bp.efi_info.efi_loader_signature = fourcc("EL64");
  machine.bp.efi_info.efi_systab = 0;
  EXPECT_EQ(efi_config_table_locate(machine.bp, address, count), -22);
}

TEST(Rsdp, BrokenEfiInformationHalts) {
  for (const bool has_system_table : {false, true}) {
    efi_machine machine(8, {});
    machine.start_console();
    // Clears the 64-bit system table's pointer to the list. A count of 0 does not halt by itself:
    // the empty list in the first test falls through to the BIOS area.
    store<u64>(machine.memory.data() + 0x70, 0);
    if (!has_system_table) machine.bp.efi_info.efi_systab = 0;
    EXPECT_TRUE(fake::halts(acpi_find_rsdp));
    EXPECT_EQ(
        machine.console(),
        fake::halt_text(has_system_table ? "EFI config table not found."
                                         : "EFI support advertised, but unable to locate system table."));
  }
}

TEST(Rsdp, TheBiosScanChecksPlaceAndChecksums) {
  const struct {
    u16 ebda_segment;
    u32 address;
    u8 revision;
    int spoiled_byte;
    bool found;
  } cases[] = {
      {0x9fc0, 0x9fc00 + 0x3f0, 0, 30, true},
      {0x9f00, 0x9f000 + 0x400, 0, 30, false},
      {0x40, 0x500, 0, 30, false},
      {0x9fc0, 0xe0010, 0, 9, false},
      {0, 0xe0010, 2, 33, false},
      {0, 0xe0010, 1, 33, true},
      {0, 0xe0010, 0, 19, false},
      {0, 0xffff0, 0, 30, true},
      {0, 0xe0008, 0, 30, false},
  };
  // The first KiB of the EBDA and the area from 0xe0000 are searched at multiples of 16. Thus
  // 0x9fc00 + 0x3f0 is found, 0x9f000 + 0x400 is just past the KiB, and 0xe0008 is off the grid.
  // Segment 0x40 means 0x400, which is not accepted as an EBDA.
  for (auto [ebda_segment, address, revision, spoiled_byte, found] : cases) {
    const fake::loader machine;
    store(&cpu().low_memory[0x40e], ebda_segment);
    // The pointer that the scan falls back to. It is 36 bytes long and ends at 0xffff3, so the
    // case at 0xffff0 overwrites its last four bytes, and its checksum no longer holds.
    host::overwrite(cpu().low_memory, 0xfffd0, fake::rsdp(2, 0, 0));
    host::overwrite(cpu().low_memory, address, fake::rsdp(revision, 0, 0));
    // Revisions 0 and 1 sum the first 20 bytes, so byte 19 matters and bytes 30 and 33 do not.
    // Revision 2 adds a sum over 36 bytes, which byte 33 breaks.
    cpu().low_memory[address + spoiled_byte]++;
    EXPECT_EQ(acpi_find_rsdp(), found ? address : 0xfffd0) << std::hex << address;
  }
}

std::vector<u64> fixed_memory_starts() {
  // The call's result is the vector's size, so it runs before the loop reads immovable_ranges.
  std::vector<u64> starts(srat_collect_fixed_memory());
  for (size_t i = 0; i < starts.size(); i++) starts[i] = immovable_ranges[i].start;
  return starts;
}

TEST(Srat, GivesTheFixedRangesOfSoundSubtables) {
  const host::bytes first = memory_affinity(1, 10), last = memory_affinity(2, 10);
  const host::bytes cut_short(last.begin(), last.begin() + 24);
  const host::bytes hot_pluggable = memory_affinity(8, 10, fake::ENABLED | fake::HOT_PLUGGABLE);
  host::bytes unknown_kind = memory_affinity(4, 10);
  unknown_kind[0] = 7;
  // A length of 0 cannot be stepped over and discards the ranges already found, while a subtable
  // cut off by the table's end or too short for its kind is skipped and the earlier ranges stay. A
  // range without any flags still counts as fixed. 2047 ranges are kept, and 2048 give none.
  const struct {
    std::vector<host::bytes> subtables;
    std::vector<u64> starts;
  } cases[] = {
      {{first, {0, 3, 0}, hot_pluggable, memory_affinity(9, 0), last, {1}}, {1, 2}},
      {{fake::processor_affinity(0), fake::processor_affinity(1), first, memory_affinity(3, 10, 0)}, {1, 3}},
      {{first, unknown_kind}, {1}},
      {{first, {0, 0}, last}, {}},
      {{first, {0, 0}}, {}},
      {{first, cut_short}, {1}},
      {{first, {1, 4, 0, 0}}, {1}},
      {std::vector(2047, first), std::vector<u64>(2047, 1)},
      {std::vector(2048, first), {}},
      {std::vector(2049, first), {}},
  };
  for (const auto& [subtables, starts] : cases) {
    fake::loader machine;
    machine.bp.acpi_rsdp_addr = fake::place_acpi(machine, subtables);
    EXPECT_EQ(fixed_memory_starts(), starts);
  }
}

// The XSDT leads to the range at 1, the RSDT to that at 2, and so do an old root pointer at OLD and a new one
// without an XSDT at NEW. BARE is OLD without "0x", and LONG is OLD in 16 digits.
TEST(Srat, TheCommandLineChoosesTheRoot) {
  // The last acpi= wins, and "offline" is not taken for "off". A root address of 0 or with a stray
  // letter is ignored, and the loader's field is used, which leads to 1.
  const std::pair<std::string, std::vector<u64>> cases[] = {
      {"acpi=offline", {1}},  {"acpi=rsdt acpi=off", {}}, {"acpi=off acpi=rsdt", {2}},
      {"acpi_rsdp=OLD", {2}}, {"acpi_rsdp=OLDz", {1}},    {"acpi_rsdp=0", {1}},
      {"acpi_rsdp=NEW", {2}}, {"acpi_rsdp=BARE", {2}},    {"acpi_rsdp=LONG", {2}},
  };
  for (auto [cmdline, starts] : cases) {
    fake::loader machine;
    const fake::low_pages low(PAGE_SIZE);
    // An RSDT holds 32-bit addresses, so it and its SRAT are put in low pages. Its header and one
    // entry take 40 bytes, which fits before offset 64.
    std::ranges::copy(fake::acpi_table("RSDT", host::record_bytes(low.address() + 64)), low.data());
    std::ranges::copy(fake::srat({memory_affinity(2, 10)}), low.data() + 64);
    machine.bp.acpi_rsdp_addr = fake::place_acpi(machine, {memory_affinity(1, 10)}, low.address());
    // Revision 1 has no XSDT, so 0xdead must not be followed.
    const u64 old_rsdp = machine.place(fake::rsdp(1, low.address(), 0xdead));
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(old_rsdp));
    const std::pair<std::string, std::string> names[] = {
        {"OLD", host::hex(old_rsdp)},
        {"NEW", host::hex(machine.place(fake::rsdp(2, low.address(), 0)))},
        {"BARE", host::hex(old_rsdp).substr(2)},
        {"LONG", std::string("0x") + digits},
    };
    // No hex number contains these names, so an inserted value is not replaced again.
    for (const auto& [name, value] : names)
      if (const size_t at = cmdline.find(name); at != std::string::npos)
        cmdline.replace(at, name.size(), value);
    machine.set_cmdline(cmdline.c_str());
    EXPECT_EQ(fixed_memory_starts(), starts) << cmdline;
  }
}

}  // namespace
}  // namespace boot
