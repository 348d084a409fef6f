// Where the kernel goes, what is made executable, the e820 map, and the paging depth.
#include "coco/sev/status.h"
#include "efistub/executable.h"
#include "efistub/firmware/services.h"
#include "efistub/random_slot.h"
#include "tests/host/stub/stub.h"
#include "tests/support/test_kernel.h"
#include "unpacker/random.h"

namespace boot::test {
namespace {

using fake::cpu;

// The parameter is the firmware's width, 32 or 64 bits, and many expectations depend on it,
// because 32-bit firmware can give no memory above 4 GiB. Tests that make sense at one width only
// are plain TESTs with the width written out.
SUITE_AT_BOTH_WIDTHS(Memory);

constexpr u32 FREE = 7;
constexpr u64 MIRRORED = 0x10000, SPECIFIC = 0x40000, HOT_PLUGGABLE = 0x100000;

// The slots are 4 MiB long, on 2 MiB boundaries, from 16 MiB up. The first region, 13 to 25 MiB,
// has three (16, 18 and 20) and the second, 101 to 114 MiB, has five (102 to 110). The random
// number scales to an index by index = 8 * random / 2^32: 0x5fffffff gives 2, the last slot of the
// first region, and 0x60000000 gives 3, the first of the second. If mirrored memory has a slot,
// only mirrored memory counts; the mirrored 2 MiB are too small and change nothing.
TEST_P(Memory, EverySlotIsEquallyLikely) {
  const auto three = memory(FREE, 13 * MIB, 12 * MIB), five = memory(FREE, 101 * MIB, 13 * MIB);
  const struct {
    std::vector<efi_memory_descriptor> map;
    u32 random;
    u64 slot;  // 0: none
  } cases[] = {
      {{three, five}, 0, 16 * MIB},
      {{three, five}, 0x5fffffff, 20 * MIB},
      {{three, five}, 0x60000000, 102 * MIB},
      {{three, five}, U32_MAX, 110 * MIB},
      {{three, memory(FREE, GIB, 4 * MIB, MIRRORED), five}, U32_MAX, GIB},
      {{memory(FREE, GIB, 2 * MIB, MIRRORED), three}, 0, 16 * MIB},
      {{memory(FREE, GIB, GIB, SPECIFIC), memory(FREE, 2 * GIB, GIB, HOT_PLUGGABLE), memory(4, 3 * GIB, GIB),
        five},
       0,
       102 * MIB},
      {{memory(FREE, 0, 19 * MIB), memory(FREE, 0, 0), memory(FREE, 33 * MIB, 4 * MIB)}, 0, 0},
      {{memory(FREE, 3 * GIB, 2 * GIB)}, U32_MAX, (GetParam() == 64 ? 5 : 4) * GIB - 4 * MIB},
      // At the edges: the lowest address, and the last byte that 32-bit firmware can give.
      {{memory(FREE, 14 * MIB, 6 * MIB)}, U32_MAX, 16 * MIB},
      {{memory(FREE, 14 * MIB, 6 * MIB - PAGE_SIZE)}, 0, 0},
      {{memory(FREE, 4 * GIB - 4 * MIB, 4 * MIB)}, U32_MAX, 4 * GIB - 4 * MIB},
      {{memory(FREE, 4 * GIB - 2 * MIB, 4 * MIB)}, 0, GetParam() == 64 ? 4 * GIB - 2 * MIB : 0},
  };
  for (const auto& each : cases) {
    firmware on(GetParam());
    on.map = each.map;
    on.run([&] {
      u64 address = 0;
      EXPECT_EQ(efi_alloc_random_slot(4 * MIB, 2 * MIB, address, each.random, efi_memory_type::loader_code,
                                      16 * MIB, on.word == 8 ? U64_MAX : U32_MAX),
                each.slot != 0 ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES);
      EXPECT_EQ(address, each.slot);
      // The slot stays allocated on purpose. Declaring it here, with its type and size, keeps it
      // from being reported as a leak when the test ends.
      if (each.slot != 0) on.keep(address, {efi_memory_type::loader_code, true, 4 * MIB, "the slot"});
    });
    EXPECT_EQ(on.allocations.size(), each.slot != 0 ? 1U : 0U);
  }

  // A refused slot is not tried again, and the address is not touched.
  firmware on(GetParam());
  on.fail("AllocatePages", DEVICE_ERROR);
  on.run([&] {
    u64 address = 0;
    EXPECT_EQ(
        efi_alloc_random_slot(4 * MIB, 2 * MIB, address, 0, efi_memory_type::loader_code, 16 * MIB, U32_MAX),
        DEVICE_ERROR);
    EXPECT_EQ(address, 0U);
  });
  EXPECT_EQ(on.count("AllocatePages"), 1U);
  EXPECT_THAT(on.allocations, IsEmpty());
}

// The firmware takes the limit as the last byte of a page. This one leaves no room in the fake.
TEST_P(Memory, PagesBelowALimitEndWithTheLastWholePageUnderIt) {
  firmware on(GetParam());
  on.run([] {
    u64 address = 1;
    // 0x12345 lies inside the page at 0x12000, so the last whole page below the limit ends at
    // 0x11fff. The address starts as 1 to show that a failure does not write to it.
    EXPECT_EQ(alloc_pages_below(1, address, 0x12345), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(address, 1U);
  });
}

// The lower half of the seed chooses the slot and the upper half the relocation. The room has
// eight slots, 0 to 14 MiB: U32_MAX takes the last, and 0x80000000 is half way, the fifth, at 8
// MiB. The firmware's vendor and a memmap= option rule out only the random slot, while nokaslr
// rules out both. The vendor must match in full, and revision 0x20001 is already new enough.
TEST_P(Memory, TheSeedChoosesBothAddressesUnlessSomethingSpeaksAgainstIt) {
  constexpr u64 FURTHEST = GIB - 18 * MIB;
  const struct {
    std::string options;
    const char16_t* vendor;
    u32 revision;
    u64 seed, relocation, slot;
    std::string printed;
  } cases[] = {
      {"", u"Other", 0x20000, U64_MAX, FURTHEST, 14 * MIB},
      {"", u"American Megatrends", 0x20001, 0x80000000, 0, 8 * MIB},
      {"", u"American Megatrends Inc.", 0x20000, 0x80000000, 0, 8 * MIB},
      {"nokaslr", u"Other", 0x20000, U64_MAX, 0, 0},
      {"mem=1G", u"American Megatrends", 0x20000, U64_MAX, FURTHEST, 0,
       "EFI stub: DEBUG: AMI firmware v2.0 or older detected - disabling physical KASLR\n"},
      {"memmap=1G", u"Other", 0x20000, U64_MAX, FURTHEST, 0,
       "EFI stub: memmap= detected on the kernel command line - disabling physical KASLR\n"},
  };
  for (const auto& each : cases) {
    firmware on(GetParam());
    fake::random_source generator(on);
    generator.draw = [&](u64 size, bool) {
      bytes drawn(size);
      // The stub mixes kaslr_get_random_long into what the firmware draws. Mixing the same value
      // in here cancels it, so the stub works with exactly the seed of the case.
      store(drawn.data(), each.seed ^ kaslr_get_random_long(""));
      return drawn;
    };
    on.set_vendor(each.vendor, each.revision);
    on.set_load_options("efi=debug " + each.options);
    const outcome end = on.boot();
    // The slot is measured from the start of the fake's free memory, so the expectations hold
    // wherever that memory lies.
    ASSERT_EQ(end.entry - on.map[0].physical_start, each.slot) << each.options;
    EXPECT_EQ(value_at<u64>(end.entry), each.relocation);
    EXPECT_EQ(end.params->hdr.loadflags, each.options == "nokaslr" ? 0 : 2);
    EXPECT_EQ(on.console(), each.printed);
  }
}

// A slot above 4 GiB would be the first one otherwise.
TEST(Placement, KeepsTheKernelBelow4GiBOn32BitFirmware) {
  firmware on(32);
  // The kernel's usual room moves to index 1 by this insertion, which is why the entry is compared
  // with map[1].
  on.map.insert(on.map.begin(), memory(FREE, 8 * GIB, GIB));
  on.set_load_options("nokaslr");
  const outcome end = on.boot();
  ASSERT_EQ(end.kind, outcome::entered_kernel) << on.console();
  EXPECT_EQ(end.entry, on.map[1].physical_start);
}

// The region takes the unpacked payload and then the placed kernel, in 2 MiB steps: memory of just its size
// is taken, and a page less is not, whichever of the two decides. The fake backs only the first 16 MiB of its
// room, and the payload is written there, so the shapes with larger payloads stay out.
TEST_P(Memory, TheKernelsRegionIsWhatTheLargerOfPayloadAndKernelTakesIn2MiBSteps) {
  for (const auto& [name, kernel, decides, region] : kernel_shapes()) {
    if (kernel.payload().size() > 16 * MIB) continue;
    const packed_image image(kernel);
    for (const u64 room : {region, region - PAGE_SIZE}) {
      firmware on(GetParam());
      const u64 start = on.map[0].physical_start;
      // The only free memory is now the room under test, so the kernel cannot go anywhere else.
      on.map = {memory(FREE, start, room)};
      // The payload and the constants must come from the same image, because the region is worked
      // out from both.
      fake::image().packed_payload.assign(image.member().begin(), image.member().end());
      fake::image().constants = image.constants;
      on.set_load_options("nokaslr");
      const outcome end = on.boot();
      if (room < region) {
        EXPECT_EQ(end.status, EFI_OUT_OF_RESOURCES) << name;
      } else {
        ASSERT_EQ(end.kind, outcome::entered_kernel) << name << on.console();
        EXPECT_EQ(on.allocations.at(start).size, region) << name;
      }
    }
  }
}

TEST_P(Memory, ADamagedPayloadGivesItsRegionBack) {
  firmware on(GetParam());
  // The first byte is half of the gzip signature, so unpacking stops before anything is written.
  // By then the region has been allocated, and the single FreePages is its return.
  fake::image().packed_payload[0] = 0;
  EXPECT_EQ(on.boot().status, EFI_LOAD_ERROR);
  EXPECT_THAT(on.console(), testing::StartsWith(warning_line("Decompression failed: Not a gzip file") +
                                                error_line("Failed to decompress kernel")));
  EXPECT_EQ(on.count("FreePages"), 1U);
}

// Both ways of changing protection are offered, and the attribute protocol must be used alone. The
// size 0x2001 is rounded up to three pages. Write access is taken away before execution is
// allowed, so the text is at no time both writable and executable.
TEST_P(Memory, TheAttributeProtocolMakesTheTextReadOnlyAndThenExecutable) {
  firmware on(GetParam());
  const fake::memory_protection attributes(on), services(on, {{0, U64_MAX, 0x4000}});
  fake::image().constants.kernel_text_size = 0x2001;
  const std::string text = host::hex(on.boot().entry) + "+0x3000";
  EXPECT_THAT(attributes.changes, ElementsAre("set 0x20000 " + text, "clear 0x4000 " + text));
  EXPECT_THAT(services.changes, IsEmpty());
}

TEST_P(Memory, TheDxeServicesUnprotectOnlyProtectedSystemMemory) {
  const std::vector<std::string> both = {"make 0x8 0x100001000+0x2000", "make 0x8 0x100005000+0x2000"};
  for (const std::string problem : {"", "SetMemorySpaceAttributes", "signature"}) {
    firmware on(GetParam());
    // The request covers 0x1800 to 0x6800 past 4 GiB and is widened to whole pages, 0x1000 to
    // 0x7000. Of the first range 0x2000 bytes are in it, and of the last as well. The second has
    // no protection to lift, and the third is of a kind that must be left alone. The 0x8 stays set
    // in the new attributes.
    const fake::memory_protection services(on, {{4 * GIB, 0x3000, 0x4008},
                                                {4 * GIB + 0x3000, 0x1000, 0x8},
                                                {4 * GIB + 0x4000, 0x1000, 0x4000, 3},
                                                {4 * GIB + 0x5000, GIB, 0x20000, 5}});
    // Only the second problem is the name of a function; for the others this has no effect.
    on.fail(problem, EFI_UNSUPPORTED);
    if (problem == "signature") *pointer_to<char>(on.table("05ad34ba-6f02-4214-952e-4da0398e2bb9")) = 'd';
    on.run([] {
      find_memory_protection_services();
      // Success is expected even if the services refuse. The one warning, for the first range,
      // shows that the work ends there and the later range is not tried.
      EXPECT_EQ(efi_make_range_executable(4 * GIB + 0x1800, 0x5000), EFI_SUCCESS);
    });
    EXPECT_EQ(services.changes, problem.empty() ? both : std::vector<std::string>{});
    EXPECT_EQ(
        on.console(),
        problem.empty()
            ? ""
            : warning_line(problem == "signature"
                               ? "Ignoring DXE services table: invalid signature"
                               : "Unable to unprotect memory range [100001000,100003000]: 8000000000000003"));
  }
}

// Start and size in pages, and type; without the entry that holds the kernel.
std::vector<std::array<u64, 3>> e820_of(const boot_params& bp) {
  // The table lies 0x2d0 bytes into the block, with 20 bytes for each entry: start, size and type.
  // Entries that did not fit follow in a node of type 1 and continue the same list.
  bytes all = fake::bytes_at(address_of(&bp) + 0x2d0, 20 * bp.e820_entries);
  for (const bytes& node : nodes_of(bp, 1)) host::append(all, node);
  std::vector<std::array<u64, 3>> entries;
  // Starts at the second entry. The first is the kernel's only while no lower memory stands before
  // it in the map.
  for (size_t at = 20; at < all.size(); at += 20)
    entries.push_back(
        {load<u64>(&all[at]) / PAGE_SIZE, load<u64>(&all[at + 8]) / PAGE_SIZE, load<u32>(&all[at + 16])});
  return entries;
}

TEST_P(Memory, NeighboursOfOneE820TypeMerge) {
  for (const bool soft_reserve : {true, false}) {
    firmware on(GetParam());
    u64 page = 0;
    // One page for each type, back to back, so that only a change of e820 type can begin a new
    // entry. The types 1, 2, 3, 4 and 7 become the five pages of usable memory at the front.
    for (const u32 type : {1, 2, 3, 4, 7, 0, 5, 6, 11, 12, 13, 8, 9, 10, 14, 7})
      on.map.push_back(memory(type, page++ * PAGE_SIZE, PAGE_SIZE));
    // An unknown type gets no entry. It also stands between pages 15 and 16 in the map, which must
    // merge across it.
    on.map.push_back(memory(16, GIB, PAGE_SIZE));
    on.map.push_back(memory(FREE, 16 * PAGE_SIZE, PAGE_SIZE));
    // Pages 17 and 19 are left out, so these two stay separate even when efi=nosoftreserve makes
    // both of them ordinary memory.
    on.map.push_back(memory(FREE, 18 * PAGE_SIZE, PAGE_SIZE, SPECIFIC));
    on.map.push_back(memory(4, 20 * PAGE_SIZE, PAGE_SIZE, SPECIFIC));
    const u64 specific = soft_reserve ? 0xefffffff : 1;
    const std::vector<std::array<u64, 3>> expected = {{0, 5, 1},  {5, 6, 2},         {11, 1, 5},
                                                      {12, 1, 3}, {13, 1, 4},        {14, 1, 7},
                                                      {15, 2, 1}, {18, 1, specific}, {20, 1, specific}};
    EXPECT_EQ(e820_of(handed_over(on, soft_reserve ? "" : "efi=nosoftreserve")), expected);
  }
}

// Firmware may lay its map out with descriptors of another size or version than ours. The kernel is told
// which, and is handed the same memory whatever they are.
TEST_P(Memory, TheMapsDescriptorsMayLieAnyDistanceApart) {
  struct handed {
    std::vector<std::array<u64, 3>> e820;
    u64 kernel;
    bytes unaccepted;
    bool operator==(const handed&) const = default;
  };
  // Boots with one descriptor layout and returns what the kernel was handed, so that layouts can
  // be compared with each other. Where the map itself lies and how it is laid out is checked here,
  // as that may differ.
  const auto boot_with = [&](u64 size, u32 version) {
    firmware on(GetParam());
    on.descriptor_size = size;
    on.descriptor_version = version;
    on.map.insert(on.map.begin(), memory(FREE, 0, MIB));  // no room for the kernel
    on.map.push_back(memory(15, 4 * GIB, 8 * MIB));
    add_islands(on, 140);
    on.set_load_options("nokaslr");
    const outcome end = on.boot();
    // Throws because the ASSERT macros can only be used in functions that return nothing.
    if (end.kind != outcome::entered_kernel) throw host::failure("the boot failed:\n" + on.console());
    const boot_params& bp = *end.params;
    SCOPED_TRACE(size);
    EXPECT_EQ(std::tuple(bp.efi_info.efi_memdesc_size, bp.efi_info.efi_memdesc_version,
                         bp.efi_info.efi_memmap_size),
              std::tuple(size, version, on.map.size() * size));
    const u64 map = join64(bp.efi_info.efi_memmap_hi, bp.efi_info.efi_memmap);
    EXPECT_EQ(map, on.table(MEMORY_MAP_TABLE) + 40);
    // Each step is the firmware's descriptor size, but only the fields known to us are compared.
    // Stepping by sizeof would go wrong from the second descriptor on.
    for (size_t i = 0; i < on.map.size(); i++)
      EXPECT_THAT(fake::bytes_at(map + i * size, sizeof on.map[i]),
                  testing::ElementsAreArray(host::record_bytes(on.map[i])))
          << i;
    const u64 unaccepted = on.table(UNACCEPTED_TABLE);
    return handed{e820_of(bp), end.entry - on.map[1].physical_start,
                  fake::bytes_at(unaccepted, 24 + value_at<u64>(unaccepted + 16))};
  };
  const handed ours = boot_with(48, 1);
  // The 8 MiB of unaccepted memory are four units of 2 MiB: one bitmap byte with four marks.
  EXPECT_EQ(ours.unaccepted.size(), 24U + 1);
  EXPECT_EQ(ours.unaccepted.back(), 0b1111);
  // There are 143 entries: the low MiB, the kernel's room, the unaccepted range and 140 islands.
  // e820_of leaves out the first, which here is the low MiB.
  EXPECT_EQ(ours.e820.size(), 142U);
  for (const auto& [size, version] : {std::pair{40U, 1U}, {56, 2}, {4096, 7}})
    EXPECT_EQ(boot_with(size, version), ours);
}

TEST_P(Memory, EntriesBeyondTheTableGoIntoANode) {
  for (const unsigned entries : {128, 129, 300}) {
    firmware on(GetParam());
    add_islands(on, entries - 1);
    // Touches the last island and has the same e820 type, so it must lengthen that entry to two
    // pages. With 128 entries the table is already full at this point, and the merge must still
    // work without a node.
    on.map.push_back(memory(0, on.map.back().physical_start + PAGE_SIZE, PAGE_SIZE));
    const boot_params& bp = handed_over(on);
    EXPECT_EQ(bp.e820_entries, 128);
    EXPECT_EQ(nodes_of(bp, 1).size(), entries > 128 ? 1U : 0U);
    const auto list = e820_of(bp);
    ASSERT_EQ(list.size(), entries - 1);
    for (u64 i = 0; i < list.size(); i++)
      EXPECT_THAT(list[i], ElementsAre((8 * GIB + i * MIB) / PAGE_SIZE, i + 1 == list.size() ? 2 : 1, 2));
  }
}

// Room for the entries beyond the table is set aside for a map that may grow by 32 descriptors.
TEST_P(Memory, RoomIsSetAsideOnlyForAMapThatMayOutgrowTheTable) {
  // 96 + 32 descriptors just fill the table's 128 entries, so nothing is set aside. 97 + 32 may
  // need one more: 16 bytes of node header and 20 for the entry.
  for (const unsigned descriptors : {96, 97}) {
    firmware on(GetParam());
    add_islands(on, descriptors - 1);
    const boot_params& bp = handed_over(on);
    std::vector<u64> blocks;
    // Looks for pool memory of the loader's type. The command line is such a block too and has to
    // be left out by its address.
    for (const auto& [address, block] : on.allocations)
      if (!block.pages && block.type == efi_memory_type::loader_data && address != cmdline_address(bp))
        blocks.push_back(block.size);
    EXPECT_EQ(blocks, descriptors == 96 ? std::vector<u64>{} : std::vector<u64>{16 + 20});
  }
}

TEST_P(Memory, AMapThatOutgrowsTheRoomSetAsideHalts) {
  for (const unsigned growth : {32, 33}) {
    firmware on(GetParam());
    // With the first region this makes 100 descriptors, so room is set aside for 132 entries, 4 of
    // them in the node. Growing by 32 fills it exactly; by 33 there is one entry too many.
    add_islands(on, 99);
    on.on_free = [&](u64, u64) {
      // The map is swapped between two steps of the boot, after the fourth time it was read. The
      // count ties this test to how often the stub asks, so a further request earlier on would
      // shift the moment. Rebuilding from the first region gives the same map if several frees
      // follow.
      if (on.count("GetMemoryMap") != 4) return;
      on.map.resize(1);
      add_islands(on, 99 + growth);
    };
    // The boot ends in a halt and not in an error status.
    EXPECT_EQ(on.boot().kind, growth == 32 ? outcome::entered_kernel : outcome::halted);
  }
}

// The map that the kernel gets has room for 32 descriptors more than it had when its size was asked for.
TEST_P(Memory, TheLastMapMayGrowBy32DescriptorsBeforeItIsRead) {
  for (const unsigned growth : {32, 33}) {
    firmware on(GetParam());
    // The map changes once at the last moment, when its buffer has already been allocated and can
    // only be read into.
    on.late_map_changes = 1;
    on.late_growth = growth;
    const outcome end = on.boot();
    ASSERT_EQ(end.kind, growth == 32 ? outcome::entered_kernel : outcome::halted) << growth;
    if (growth == 32) {
      EXPECT_EQ(end.params->e820_entries, 1U + 32);
    }
  }
}

TEST_P(Memory, FiveLevelsAreEnteredOn64BitFirmwareOnly) {
  firmware on(GetParam());
  cpu().add_five_levels();
  // The low bits are flags and not part of the address. The entry expected below is 0x5067, the
  // address 0x5000 with the entry's own flags, so the 0x18 must be masked off.
  cpu().cr3 = 0x5018;
  const fake::memory_protection attributes(on);
  handed_over(on);
  ASSERT_EQ(cpu().cr4, on.word == 8 ? CR4_LA57 : 0);
  if (on.word == 4) return;

  bytes table(PAGE_SIZE);
  store<u64>(table.data(), 0x5067);
  // The new top table has one entry that leads to the old one, and the other 511 must be zero.
  EXPECT_EQ(fake::bytes_at(cpu().cr3, PAGE_SIZE), table);
  // The page before the table holds the code that makes the switch. What the code does not fill is
  // 0x90, and the page must have been made executable, as the next check shows.
  EXPECT_THAT(fake::bytes_at(cpu().cr3 - PAGE_SIZE + 0x66, PAGE_SIZE - 0x66), testing::Each(0x90));
  EXPECT_THAT(attributes.changes,
              testing::Contains("clear 0x4000 " + host::hex(cpu().cr3 - PAGE_SIZE) + "+0x1000"));
  // The size in the register is one less than the table's length. For 24 bytes it is 23, and
  // leaving out the empty first descriptor gives 23 - 7 = 16 bytes to compare.
  EXPECT_EQ(fake::bytes_at(cpu().gdt.address + 8, cpu().gdt.size - 7),
            (bytes{0xff, 0xff, 0, 0, 0, 0x9b, 0xcf, 0, 0xff, 0xff, 0, 0, 0, 0x9b, 0xaf, 0}));
}

TEST(PagingDepth, IsLeftAloneWhenItIsAlreadyTheOneWanted) {
  for (const bool five : {true, false}) {
    firmware on(64);
    cpu().add_five_levels();
    cpu().cr4 = five ? CR4_LA57 : 0;
    cpu().cr3 = 0x5000;
    handed_over(on, five ? "" : "no5lvl");
    // The GDT address stays 0, which shows that the switching code did not run at all, and not
    // merely that it ended with the same depth.
    EXPECT_EQ(std::tuple(cpu().cr3, cpu().cr4, u64{cpu().gdt.address}),
              std::tuple(0x5000, five ? CR4_LA57 : 0, 0))
        << five;
  }
}

TEST(FourLevels, UseTheFirstLowerTableWithoutItsEncryptionBit) {
  struct alignas(PAGE_SIZE) page_table {
    u64 entries[TABLE_ENTRIES];
  } high{{0x77}}, top{};
  const fake::low_pages low(PAGE_SIZE);
  store<u64>(low.data(), 0x77);
  // The low table can be used where it is, so CR3 becomes its address. The high one lies out of
  // reach and has to be copied, so CR3 differs from it while the first entry, 0x77, is the same.
  for (const u64 table : {u64{low.address()}, address_of(&high)}) {
    firmware on(64);
    cpu().add_five_levels();
    cpu().cr4 = CR4_LA57;
    // Set by hand, as this firmware is no confidential guest that would find the bit itself. It is
    // set in CR3 and in the entry and must be gone from the final address.
    sme_me_mask = bit(51);
    cpu().cr3 = address_of(&top) | sme_me_mask;
    top.entries[0] = table | sme_me_mask | 0x23;
    handed_over(on, "no5lvl");
    EXPECT_EQ(cpu().cr4, 0U);
    EXPECT_EQ(cpu().cr3 == table, table == low.address());
    EXPECT_EQ(value_at<u64>(cpu().cr3), 0x77U);
  }
}

}  // namespace
}  // namespace boot::test
