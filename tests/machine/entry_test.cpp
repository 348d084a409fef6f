// The shipped file, booted through its 32-bit and 64-bit entries by the Multiboot test loader.
#include <gmock/gmock.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <sstream>

#include "image/elf_file.h"
#include "standin/verdict.h"
#include "tests/machine/guest.h"
#include "tests/support/test_kernel.h"

namespace boot::test {
namespace {

report boot(const boot_plan& plan) {
  report result = guest(plan).wait_for_report();
  EXPECT_TRUE(result.right) << result.text;
  return result;
}

host::path damaged_image(const host::scratch_folder& folder) {
  host::bytes image = host::read_file(built("bootimage"));
  const auto header = host::record_at<setup_header>(image, SETUP_HEADER_OFFSET);
  image[protected_mode_offset(header) + header.payload_offset + 10] = 0xff;  // no such block type
  host::write_file(folder / "image", image);
  return folder / "image";
}

// Every slot must hold the unpacked payload, whose length the gzip member's last word gives.
u64 unpacked_room() {
  const host::bytes image = host::read_file(built("bootimage"));
  const auto header = host::record_at<setup_header>(image, SETUP_HEADER_OFFSET);
  const u64 member_end = protected_mode_offset(header) + header.payload_offset + header.payload_length;
  return align_up(host::record_at<u32>(image, member_end - sizeof(u32)), KERNEL_ALIGNMENT);
}

struct Entry : testing::TestWithParam<const char*> {
  const std::string road = GetParam();
  const host::scratch_folder folder;
};
// An image whose kernel reaches 600 MiB with its `.brk`, more than the small machines have, and its
// init_size.
std::pair<host::path, u32> image_of_600_mib(const host::scratch_folder& folder) {
  test_kernel kernel(noise(4096));
  kernel.relocs = {{place_at(8)}, {}, {}};
  kernel.sections.push_back({".brk", KERNEL_TEXT_START + 600 * MIB, 1});
  host::path image = kernel.make_image(folder);
  return {image, host::record_at<setup_header>(host::read_file(image), SETUP_HEADER_OFFSET).init_size};
}

// A kernel whose init_size passes the end of memory is named in figures before the image moves, and halts.
// The setup program says the same on the BIOS road; the 32-bit entry builds its first map past the end of
// such memory.
TEST(SmallMachine, TheEntry64SaysWhatInitSizeNeedsAndHalts) {
  const host::scratch_folder folder;
  const auto [image, init_size] = image_of_600_mib(folder);
  const std::string refusal =
      "Too little memory: the boot needs " + std::to_string(align_up(init_size, MIB) / MIB) +
      " MiB of usable memory from 16 MiB (init_size " + host::hex(init_size) + "), and there are N MiB.";
  // The firmware keeps a little of the top of the 512 MiB, and the first 16 MiB are not the kernel's.
  const auto figures = [](std::string text) {
    if (const size_t at = text.find("there are 49"); at != std::string::npos) text.replace(at + 10, 3, "N");
    return text;
  };
  for (const std::string road : {"entry64", "entry32", "bios"}) {
    guest machine({.road = road, .cmdline = "earlyprintk=ttyS0", .image = image, .memory_mib = 512});
    machine.wait_until("the refusal", [&] { return machine.serial().find("MiB.") != std::string::npos; });
    if (road != "bios") {
      machine.wait_for_halt();
      EXPECT_EQ(figures(machine.serial()), "\n\n" + refusal + "\n\n -- System halted");
    } else {
      EXPECT_EQ(figures(machine.serial()), refusal + "\n");
    }
    std::string screen = machine.text_screen();
    std::erase(screen, '\n');
    EXPECT_THAT(figures(screen), testing::HasSubstr(refusal.substr(0, 70))) << road;
  }
}

// The 32-bit entry's map reaches the extension node below 4 GiB, so the figure counts its entries too: the
// table alone ends below 16 MiB.
TEST(SmallMachine, TheEntry32CountsTheEntriesPastTheTable) {
  const host::scratch_folder folder;
  const auto [image, init_size] = image_of_600_mib(folder);
  guest machine({.road = "entry32",
                 .cmdline = "earlyprintk=ttyS0",
                 .image = image,
                 .loader_options = "entries=200 extension=300M"});
  machine.wait_for(" -- System halted");
  machine.wait_for_halt();
  EXPECT_THAT(machine.serial(),
              testing::MatchesRegex("\n\nToo little memory: the boot needs " +
                                    std::to_string(align_up(init_size, MIB) / MIB) +
                                    " MiB of usable memory from 16 MiB \\(init_size " + host::hex(init_size) +
                                    "\\), and there are 49[0-9] MiB.\n\n -- System halted"));
}

INSTANTIATE_TEST_SUITE_P(Both, Entry, testing::Values("entry32", "entry64"),
                         [](const auto& each) { return each.param; });

TEST_P(Entry, WithoutRandomisationTheKernelGoesWhereTheImageWasLoaded) {
  const struct {
    const char* loaded_at;
    u64 output;
  } cases[] = {{"address=1M", 16 * MIB},
               {"address=16M", 16 * MIB},
               {"address=0x2345000", 36 * MIB},
               {"address=0x2345000 align=16M", 48 * MIB},
               {"address=1M align=32M", 32 * MIB}};
  for (auto [loaded_at, output] : cases) {
    SCOPED_TRACE(loaded_at);
    guest machine({.road = road, .cmdline = "nokaslr earlyprintk=ttyS0", .loader_options = loaded_at});
    const report seen = machine.wait_for_report();
    EXPECT_TRUE(seen.right) << seen.text;
    EXPECT_THAT(machine.serial(), testing::StartsWith("\n\nKASLR disabled: 'nokaslr' on cmdline.\n\n"));
    EXPECT_EQ(seen.number("physical address"), output);
    EXPECT_EQ(seen.number("virtual address"), 0xffffffff81000000);
    EXPECT_EQ(seen["randomised"], "no");
    EXPECT_EQ(seen["interrupts"], "off");
    EXPECT_EQ(seen.number("IDT limit"), 0U);
    EXPECT_EQ(machine.read(seen.number("ACPI RSDP"), 8),
              (host::bytes{'R', 'S', 'D', ' ', 'P', 'T', 'R', ' '}));
  }
}

// All but [128, 272) MiB is ruled out, and the RAM disk at 128 MiB takes two thirds of that.
TEST_P(Entry, RandomAddressesDifferAndAvoidTheRamDiskAndReservedRanges) {
  host::write_file(folder / "ramdisk", host::bytes(100 * MIB));
  const u64 room = unpacked_room();
  std::set<u64> physical, virtual_addresses;
  for (int i = 0; i < 10; i++) {
    const report seen =
        boot({.road = road, .cmdline = "memmap=112M$16M,240M#272M", .ramdisk = folder / "ramdisk"});
    const u64 address = seen.number("physical address");
    EXPECT_GE(address, seen.number("RAM disk") + 100 * MIB);
    EXPECT_LE(address + room, 272 * MIB);
    EXPECT_EQ(seen["randomised"], "yes");
    physical.insert(address);
    virtual_addresses.insert(seen.number("virtual address"));
  }
  EXPECT_GT(physical.size(), 1U);
  EXPECT_GT(virtual_addresses.size(), 1U);
}

// The loader's map ends with the RAM above 1 MiB, and the command line leaves no room but there.
TEST_P(Entry, TheLastEntryOfTheMemoryMapIsSearchedToo) {
  guest machine({.road = road, .cmdline = "memmap=112M$16M", .loader_options = "trim=1"});
  const report seen = machine.wait_for_report();
  EXPECT_TRUE(seen.right) << seen.text;
  const boot_params bp = machine.params(seen);
  ASSERT_GT(bp.e820_entries, 0);
  EXPECT_EQ(bp.e820_table[bp.e820_entries - 1].type, E820_TYPE_RAM);
  EXPECT_GE(seen.number("physical address"), 128 * MIB);
  EXPECT_EQ(seen["randomised"], "yes");
}

// The command line leaves room for the kernel at 128 MiB alone, and the second node of the chain lies in the
// middle of it, so the kernel goes where it would without randomisation.
TEST_P(Entry, RandomisationAvoidsEveryNodeOfTheSetupDataChain) {
  const u64 room = unpacked_room();
  const std::string rest = std::to_string(384 * MIB - room) + "$" + std::to_string(128 * MIB + room);
  guest machine({.road = road,
                 .cmdline = "earlyprintk=ttyS0 memmap=112M$16M," + rest,
                 .loader_options = "node=300M next=" + std::to_string(128 * MIB + room / 2)});
  const report seen = machine.wait_for_report();
  EXPECT_TRUE(seen.right) << seen.text;
  EXPECT_THAT(machine.serial(), testing::HasSubstr("Physical KASLR disabled: no suitable memory region!"));
  EXPECT_EQ(seen.number("physical address"), 16 * MIB);
  const auto [first, end] = seen.values.equal_range("setup_data");
  EXPECT_THAT(std::vector(first, end), testing::ElementsAre(testing::Pair("setup_data", "type 9, 32 bytes"),
                                                            testing::Pair("setup_data", "type 9, 64 bytes")));
}

TEST_P(Entry, TheKernelMayGoAbove4GiB) {
  const report seen = boot({.road = road, .cmdline = "memmap=4080M$16M", .memory_mib = 5 * 1024});
  EXPECT_GE(seen.number("physical address"), 4 * GIB);
}

TEST_P(Entry, ABlockWithItsSentinelSetIsSanitised) {
  guest machine({.road = road, .cmdline = "nokaslr mem_encrypt=on", .loader_options = "sentinel=1"});
  const report seen = machine.wait_for_report();
  EXPECT_TRUE(seen.right) << seen.text;
  EXPECT_EQ(seen["command line"], "nokaslr mem_encrypt=on");
  EXPECT_EQ(seen["randomised"], "no");
  const boot_params bp = machine.params(seen);
  EXPECT_EQ(bp.hdr.xloadflags, 0xff);
  EXPECT_THAT(bp.padding8, testing::Each(0));
  EXPECT_LT(bp.acpi_rsdp_addr, MIB);
}

TEST_P(Entry, ADamagedPayloadHaltsWithItsMessageOnBothConsoles) {
  guest machine({.road = road, .cmdline = "console=uart,io,0x3f8", .image = damaged_image(folder)});
  machine.wait_for(" -- System halted");
  machine.wait_for_halt();
  EXPECT_EQ(machine.serial(), "\n\nuncompression error\n\n -- System halted");
  EXPECT_THAT(machine.text_screen(), testing::ContainsRegex("uncompression error.*\n -- System halted"));
}

// The length of the rubbish at the start of `memory`.
u64 untouched(const host::bytes& memory) {
  return std::ranges::find_if(memory, [](u8 byte) { return byte != 0xa5; }) - memory.begin();
}

// Rubbish fills memory from the end of the loaded part to a mebibyte above the output region. The image must
// clear what it relies on, and leave alone everything between its own end and the region and beyond the
// region.
TEST_P(Entry, TheOutputRegionNeedNotBeClearAndNothingOutsideItIsTouched) {
  const auto header = host::record_at<setup_header>(host::read_file(built("bootimage")), SETUP_HEADER_OFFSET);
  const u64 part_end = host::elf_file(host::read_file(built("bootimage.elf"))).symbol_value("_end");
  const struct {
    u64 loaded_at;
    const char* align;
    u64 output;
  } cases[] = {{MIB, "", 16 * MIB}, {0x2345000, " align=16M", 48 * MIB}};
  for (auto [loaded_at, align, output] : cases) {
    SCOPED_TRACE(loaded_at);
    const u64 region_end = output + header.init_size;
    const u64 rubbish = region_end + MIB - (loaded_at + header.syssize * 16);
    guest machine({.road = road,
                   .cmdline = "nokaslr",
                   .loader_options = "address=" + std::to_string(loaded_at) + align +
                                     " rubbish=" + std::to_string(rubbish)});
    const report seen = machine.wait_for_report();
    EXPECT_TRUE(seen.right) << seen.text;
    EXPECT_EQ(seen.number("physical address"), output);
    const u64 below_start = loaded_at + part_end, below_size = output - min(output, below_start);
    EXPECT_EQ(untouched(machine.read(below_start, below_size)), below_size) << "from " << below_start;
    EXPECT_EQ(untouched(machine.read(region_end, MIB)), MIB) << "from " << region_end;
  }
}

u64 part_symbol(const char* name) {
  return host::elf_file(host::read_file(built("bootimage.elf"))).symbol_value(name);
}

// How far the table's usable entries reach from 16 MiB on.
u64 table_reach(const boot_params& bp) {
  u64 end = 16 * MIB;
  for (bool further = true; further;) {
    further = false;
    for (const boot_e820_entry& entry : std::span(bp.e820_table, bp.e820_entries))
      if (entry.type == E820_TYPE_RAM && entry.addr <= end && entry.addr + entry.size > end) {
        end = entry.addr + entry.size;
        further = true;
      }
  }
  return end;
}

// The loader cuts memory into entries of 64 KiB or `piece` and puts those past the 128th into an extension
// node, or splits the entry that holds the first map's pages, the upper half first. Wherever the room lies in
// them, the image boots, and the 32-bit entry builds its first map in the copy: the image's own memory, where
// the map would go if it did not fit, keeps the loader's rubbish.
TEST_P(Entry, TheMemoryCheckReadsEveryEntryAndMergesThem) {
  const auto header = host::record_at<setup_header>(host::read_file(built("bootimage")), SETUP_HEADER_OFFSET);
  const u64 tables = part_symbol("page_table_area"), first_map_pages = 6 * PAGE_SIZE;
  const u64 region_end = 16 * MIB + header.init_size;
  const u64 first_map = region_end - part_symbol("_end") + tables;
  const u64 split = first_map + first_map_pages / 2;
  const struct {
    std::string options;
    unsigned entries;
    u64 reach_from, reach_to;  // where the table alone ends, so that the row holds what it says
    bool in_copy = true, after_node = false;
  } cases[] = {
      {"entries=128", 128, region_end, U64_MAX},
      {"entries=200 extension=300M", 200, 16 * MIB, 16 * MIB},
      {"entries=200 piece=128K extension=300M", 200, 16 * MIB + 1, first_map},
      {"node=400M entries=200 extension=300M", 200, 16 * MIB, 16 * MIB, true, true},
      {"split=" + std::to_string(split), 0, region_end, U64_MAX},
      // Past what the checks read: the 32-bit entry sees no room, and the 64-bit entry no whole table.
      {"entries=1200 extension=300M", 1200, 16 * MIB, 16 * MIB, false},
  };
  for (const auto& [options, entries, reach_from, reach_to, in_copy, after_node] : cases) {
    SCOPED_TRACE(options);
    guest machine({.road = road, .cmdline = "nokaslr", .loader_options = options});
    const report seen = machine.wait_for_report();
    EXPECT_TRUE(seen.right) << seen.text;
    const boot_params bp = machine.params(seen);
    EXPECT_GE(table_reach(bp), reach_from);
    EXPECT_LE(table_reach(bp), reach_to);
    if (entries != 0)
      EXPECT_EQ(bp.e820_entries, min(entries, E820_TABLE_ENTRIES));
    else
      EXPECT_TRUE(std::ranges::any_of(std::span(bp.e820_table, bp.e820_entries),
                                      [&](const boot_e820_entry& entry) { return entry.addr == split; }));
    const auto [first, end] = seen.values.equal_range("setup_data");
    std::vector<std::pair<const std::string, std::string>> nodes;
    if (after_node) nodes.emplace_back("setup_data", "type 9, 32 bytes");
    if (entries > E820_TABLE_ENTRIES)
      nodes.emplace_back("setup_data", "type 1, " + std::to_string((entries - 128) * 20) + " bytes");
    EXPECT_EQ(std::vector(first, end), nodes);
    EXPECT_EQ(untouched(machine.read(MIB + tables, first_map_pages)),
              road == "entry32" && !in_copy ? 0 : first_map_pages);
  }
}

// Where a loader may put an entry, across the whole range that it accepts: the lowest address, both sides of
// 2 GiB, where a signed comparison turns round, and the highest that memory allows, below 4 GiB and, for the
// 64-bit entry, above it. A BIOS loader puts the 32-bit entry where `code32_start` says. Below 3.5 GiB QEMU
// keeps all memory under its PCI hole; with more it keeps 3 GiB there and puts the rest above 4 GiB. The
// firmware keeps the top 128 KiB of the memory under the hole, so `init_size` from the highest row ends right
// below that, and 2 MiB higher does not fit. A loader's own `kernel_alignment` may round the address up to
// 4 GiB, and a large enough `init_size` take the output region past it, where the 64-bit entry may go on and
// the 32-bit entry's map of the first 4 GiB cannot follow.
struct load_address {
  const char* road;
  u64 address;
  unsigned memory_mib;
  bool fits = true;
  u32 align = 0, init_size = 0;  // in place of the image's own values
};

constexpr unsigned BELOW_HOLE_MIB = 3582, SPLIT_MIB = 5 * 1024;
constexpr u64 FIRMWARE_KEEPS = 128 * KIB;
// Where usable memory ends: all under the hole, or 3 GiB there and the rest above 4 GiB.
constexpr u64 BELOW_HOLE_END = u64{BELOW_HOLE_MIB} * MIB - FIRMWARE_KEEPS;
constexpr u64 SPLIT_LOW_END = 3 * GIB - FIRMWARE_KEEPS,
              SPLIT_HIGH_END = 4 * GIB + (SPLIT_MIB - 3 * 1024) * MIB;

// The highest address aligned to `kernel_alignment` from which `init_size` ends at `end` or below it.
u64 highest_below(u64 end) {
  const auto header = host::record_at<setup_header>(host::read_file(built("bootimage")), SETUP_HEADER_OFFSET);
  return align_down(end - header.init_size, header.kernel_alignment);
}

// The 32-bit entry's map of the first 4 GiB in its six pages at `tables`, as the processor may have marked
// it.
void expect_first_map(guest& machine, u64 tables) {
  constexpr u64 ADDRESS = ~u64{PAGE_SIZE - 1} & ((u64{1} << 52) - 1);
  constexpr u64 SET_BY_THE_PROCESSOR = PAGE_ACCESSED | PAGE_DIRTY;
  const auto entries = [&](u64 page, unsigned count) {
    const host::bytes bytes = machine.read(tables + page * PAGE_SIZE, count * sizeof(u64));
    std::vector<u64> held(count);
    std::memcpy(held.data(), bytes.data(), bytes.size());
    for (u64& entry : held) entry &= ~SET_BY_THE_PROCESSOR;
    return held;
  };
  EXPECT_EQ(entries(0, 1)[0] & ADDRESS, tables + PAGE_SIZE);
  const std::vector<u64> directories = entries(1, 4);
  for (unsigned i = 0; i < 4; i++) EXPECT_EQ(directories[i] & ADDRESS, tables + (2 + i) * PAGE_SIZE) << i;
  const std::vector<u64> large = entries(2, 4 * TABLE_ENTRIES);
  for (u64 i = 0; i < large.size(); i++)
    ASSERT_EQ(large[i], i * LARGE_PAGE_SIZE | PAGE_PRESENT | PAGE_WRITABLE | PAGE_LARGE | PAGE_GLOBAL)
        << "the first map, at " << host::hex(i * LARGE_PAGE_SIZE);
}

struct LoadAddress : testing::TestWithParam<load_address> {};

// The kernel goes where the image was loaded, the image moves itself to the top of `init_size` from there,
// and the 32-bit entry builds its first map in the moved image's page-table area, where the unpacker then
// extends it.
TEST_P(LoadAddress, TheBootCompletesFromEachEdgeOfTheRange) {
  const auto [road, address, memory_mib, fits, align, init_size_given] = GetParam();
  auto header = host::record_at<setup_header>(host::read_file(built("bootimage")), SETUP_HEADER_OFFSET);
  const host::elf_file image(host::read_file(built("bootimage.elf")));
  std::string options = "address=" + host::hex(address);
  if (align != 0) options += " align=" + host::hex(header.kernel_alignment = align);
  if (init_size_given != 0) options += " init_size=" + host::hex(header.init_size = init_size_given);
  guest machine({.road = road,
                 .cmdline = "nokaslr earlyprintk=ttyS0",
                 .loader_options = options,
                 .memory_mib = memory_mib});
  const u64 output = max(align_up(address, header.kernel_alignment), KERNEL_LINK_ADDRESS);
  if (!fits) {
    machine.wait_until("a refusal or a verdict", [&] {
      const std::string text = machine.serial();
      return text.find("MiB.") != std::string::npos ||
             text.find(standin::VERDICT_PREFIX) != std::string::npos;
    });
    EXPECT_THAT(machine.serial(),
                testing::HasSubstr("the boot needs " + std::to_string(align_up(header.init_size, MIB) / MIB) +
                                   " MiB of usable memory from " + std::to_string(output / MIB) + " MiB"));
    if (std::string(road) != "entry32" || output + header.init_size <= 4 * GIB) return;
    // Past 4 GiB the 32-bit entry's sums wrap: its map goes into the image's own memory, and the place that
    // they wrap to, zero when the machine starts, stays so.
    const u64 tables = image.symbol_value("page_table_area");
    EXPECT_EQ(register_value(machine.wait_for_halt(), "CR3"), address + tables);
    expect_first_map(machine, address + tables);
    const u64 wrapped = low32(max<u64>(low32(output), KERNEL_LINK_ADDRESS) + header.init_size) -
                        image.symbol_value("_end") + tables;
    EXPECT_EQ(machine.read(wrapped, 6 * PAGE_SIZE), host::bytes(6 * PAGE_SIZE))
        << "at " << host::hex(wrapped);
    return;
  }
  const report seen = machine.wait_for_report();
  ASSERT_TRUE(seen.right) << seen.text;
  EXPECT_EQ(seen.number("physical address"), output);
  EXPECT_EQ(seen["randomised"], "no");
  // The code behind the payload outlives the unpacking, so it shows where the image moved itself to.
  const u64 copy = output + header.init_size - image.symbol_value("_end");
  const u64 code = image.symbol_value("relocated_entry");
  const host::bytes file = host::read_file(built("bootimage"));
  const auto loaded = file.begin() + protected_mode_offset(header) + code;
  EXPECT_TRUE(machine.read(copy + code, PAGE_SIZE) == host::bytes(loaded, loaded + PAGE_SIZE)) << "the move";
  if (std::string(road) == "entry64") return;

  expect_first_map(machine, copy + image.symbol_value("page_table_area"));
}

const load_address LOAD_ADDRESSES[] = {
    {"entry32", MIB, BELOW_HOLE_MIB},
    {"entry32", 0x7fe00000, BELOW_HOLE_MIB},  // the output region spans 2 GiB
    {"entry32", 0x80000000, BELOW_HOLE_MIB},
    {"entry32", 0x7ff00000, BELOW_HOLE_MIB},  // rounded up to 2 GiB
    {"entry32", highest_below(BELOW_HOLE_END), BELOW_HOLE_MIB},
    {"entry32", highest_below(BELOW_HOLE_END) + 2 * MIB, BELOW_HOLE_MIB, false},
    {"entry32", 0x80200000, SPLIT_MIB, false, 0x80000000},
    {"entry32", 0x80000000, SPLIT_MIB, false, 0, 0x90000000},
    {"boot-sector", 0x80000000, BELOW_HOLE_MIB},
    {"boot-sector", highest_below(BELOW_HOLE_END), BELOW_HOLE_MIB},
    {"boot-sector", highest_below(BELOW_HOLE_END) + 2 * MIB, BELOW_HOLE_MIB, false},
    {"entry64", MIB, SPLIT_MIB},
    {"entry64", 0x7fe00000, SPLIT_MIB},
    {"entry64", 0x80000000, SPLIT_MIB},
    {"entry64", highest_below(SPLIT_LOW_END), SPLIT_MIB},
    {"entry64", 4 * GIB, SPLIT_MIB},
    {"entry64", 4 * GIB + PAGE_SIZE, SPLIT_MIB},           // rounded up above 4 GiB
    {"entry64", 0x80200000, SPLIT_MIB, true, 0x80000000},  // rounded up to 4 GiB
    {"entry64", highest_below(SPLIT_HIGH_END), SPLIT_MIB},
    {"entry64", highest_below(SPLIT_HIGH_END) + 2 * MIB, SPLIT_MIB, false},
};
INSTANTIATE_TEST_SUITE_P(Edges, LoadAddress, testing::ValuesIn(LOAD_ADDRESSES), [](const auto& each) {
  std::string road = each.param.road;
  std::ranges::replace(road, '-', '_');
  return road + "_at_" + host::hex(each.param.address).substr(2) +
         (each.param.align != 0 ? "_aligned_to_" + host::hex(each.param.align).substr(2) : "") +
         (each.param.init_size != 0 ? "_init_size_" + host::hex(each.param.init_size).substr(2) : "") +
         (each.param.fits ? "" : "_too_high");
});

// A handover loader may put the protected-mode part wherever the firmware has memory: below 4 GiB for
// 32-bit firmware, and also above it for 64-bit firmware. The firmware's own memory below the hole ends
// at 2 GiB once the machine has more than that. On 32-bit firmware the 32-bit entry builds its first map
// inside the image, and the kernel runs on it.
TEST(HandoverLoadAddress, TheBootCompletesFromEachEdgeOfTheRange) {
  const u64 page_table_area =
      host::elf_file(host::read_file(built("bootimage.elf"))).symbol_value("page_table_area");
  const struct {
    const char* road;
    u64 address;
    unsigned memory_mib;
  } cases[] = {{"handover32", 0x7fe00000, 2700},
               {"handover32", 0x80000000, 2700},
               {"handover64", 0x80000000, 2700},
               {"handover64", 4 * GIB, 6 * 1024}};
  for (auto [road, address, memory_mib] : cases) {
    SCOPED_TRACE(std::string(road) + " at " + host::hex(address));
    guest machine({.road = road,
                   .cmdline = "nokaslr",
                   .loader_options = "at=" + host::hex(address),
                   .memory_mib = memory_mib});
    const report seen = machine.wait_for_report();
    EXPECT_TRUE(seen.right) << seen.text;
    EXPECT_EQ(seen["randomised"], "no");
    if (std::string(road) == "handover32") expect_first_map(machine, address + page_table_area);
  }
}

// A halt is the one time at which the boot IDT stays loaded for as long as a test needs.
TEST(BootIdt, AnNmiReturnsWithEveryRegisterUnchanged) {
  const host::scratch_folder folder;
  guest machine({.road = "entry64", .cmdline = "earlyprintk=ttyS0", .image = damaged_image(folder)});
  machine.wait_for(" -- System halted");
  const std::string before = machine.wait_for_halt();
  const u64 frame = align_down(register_value(before, "RSP"), 16) - 5 * sizeof(u64);
  machine.monitor("nmi");
  machine.wait_until("the NMI's frame",
                     [&] { return machine.read<u64>(frame) == register_value(before, "RIP"); });
  EXPECT_EQ(machine.wait_for_halt(), before);
}

// With "nokaslr" the output runs over the packed bytes. It comes closest to them where the payload compresses
// worst, which is everywhere in noise, and at the end when noise follows zeros.
TEST_P(Entry, PayloadsInflateInPlace) {
  const u8 code[] = {0xb0, '!',  0x66, 0xba,
                     0xf8, 0x03, 0xee, 0xf4};  // writes '!' to the serial port and halts
  for (const size_t zeros : {size_t{0}, 24 * MIB}) {
    host::bytes text(std::begin(code), std::end(code));
    text.resize(text.size() + zeros);
    host::append(text, noise(8 * MIB));
    const host::path image = test_kernel(text).make_image(folder);

    guest machine({.road = road, .cmdline = "nokaslr", .image = image, .loader_options = "address=16M"});
    machine.wait_for("!");
    EXPECT_TRUE(machine.read(16 * MIB, text.size()) == text) << zeros << " zeros";
  }
}

// The region may end exactly where the kernel mapping area does, and the jump goes to the ELF file's entry.
TEST_P(Entry, AKernelMayFillTheMappingAreaAndStartInsideItsText) {
  const u8 code[] = {0xb0, '!',  0x66, 0xba,
                     0xf8, 0x03, 0xee, 0xf4};  // writes '!' to the serial port and halts
  host::bytes text(0x100, 0xf4);               // halts without a word
  text.insert(text.end(), std::begin(code), std::end(code));
  test_kernel kernel(text);
  kernel.header.e_entry += 0x100;
  kernel.sections.push_back(
      {".brk", KERNEL_TEXT_START + KERNEL_ALIGNMENT, KERNEL_MAX_SIZE - KERNEL_ALIGNMENT});

  guest machine({.road = road,
                 .cmdline = "nokaslr",
                 .image = kernel.make_image(folder),
                 .loader_options = "address=16M",
                 .memory_mib = 2048});
  machine.wait_for("!");
}

// What the 32-bit entry sets up for long mode stays in place through a halt in the unpacker.
TEST(Entry32, SetsUpLongModeWithItsOwnControlBitsAndTables) {
  const host::scratch_folder folder;
  guest machine({.road = "entry32", .cmdline = "earlyprintk=ttyS0", .image = damaged_image(folder)});
  machine.wait_for(" -- System halted");
  const std::string registers = machine.wait_for_halt();
  const auto fields = [&](const std::string& name) {
    std::istringstream line(registers.substr(registers.find(name + "=") + name.size() + 1));
    std::string first, second, third;
    line >> first >> second >> third;
    return std::vector{first, second, third};
  };
  EXPECT_EQ(register_value(registers, "CR0"), 0x80050033U);
  EXPECT_EQ(fields("GDT")[1], "0000002f");
  EXPECT_EQ(fields("TR ")[0], "0020");
  EXPECT_EQ(fields("TR ")[2], "00000fff");  // a limit of 0 in pages
}

// The 32-bit entry builds its first map in the copy only where usable memory reaches the end of its six
// pages, and in the image's own memory where it ends a byte short; the 64-bit entry then halts for want of
// the rest of init_size. For the least init_size and the greatest, with the image at 16 MiB and below it.
TEST(Entry32, BuildsItsFirstMapInTheCopyOnlyWhereMemoryReachesItsEnd) {
  const std::vector<kernel_shape> shapes = kernel_shapes();
  for (const kernel_shape* shape : {&shapes.front(), &shapes.back()}) {
    const packed_image image(shape->kernel);
    const u64 copy = 16 * MIB + image.header.init_size - image.at("_end");
    const u64 end = copy + image.at("page_table_area") + 6 * PAGE_SIZE;
    for (const u64 loaded_at : {16 * MIB, MIB}) {
      for (const u64 top : {end, end - 1}) {
        guest machine(
            {.road = "entry32",
             .cmdline = "earlyprintk=ttyS0",
             .image = image.folder / "image",
             .loader_options = "address=" + std::to_string(loaded_at) + " top=" + std::to_string(top),
             .memory_mib = 2048});
        machine.wait_for("Too little memory");
        const u64 tables = (top == end ? copy : loaded_at) + image.at("page_table_area");
        EXPECT_EQ(register_value(machine.wait_for_halt(), "CR3"), tables)
            << shape->name << ", loaded at " << host::hex(loaded_at) << ", top " << host::hex(top);
      }
    }
  }
}

TEST(PagingDepth, IsWhatTheProcessorAndTheCommandLineAllow) {
  const struct {
    const char *road, *loader, *cpu, *cmdline, *levels;
  } cases[] = {
      {"entry32", "", "max", "", "5"},
      {"entry32", "", "max", "no5lvl", "4"},
      {"entry32", "", "qemu64", "", "4"},
      {"entry64", "levels=4", "max", "", "5"},
      {"entry64", "levels=4", "max", "no5lvl", "4"},
      {"entry64", "levels=5", "max", "", "5"},
      {"entry64", "levels=5", "max", "no5lvl", "4"},
  };
  for (auto [road, loader, cpu, cmdline, levels] : cases)
    EXPECT_EQ(boot({.road = road, .cmdline = cmdline, .loader_options = loader, .cpu = cpu})["paging levels"],
              levels)
        << road << " " << loader << " " << cpu << " " << cmdline;
}

TEST(Entry64, RunsAbove4GiBWithItsBlockThere) {
  for (const auto& [levels, cmdline] : {std::pair{"levels=4", "nokaslr"}, {"levels=5", "nokaslr no5lvl"}}) {
    const report seen = boot({.road = "entry64",
                              .cmdline = cmdline,
                              .loader_options = std::string("address=0x100200000 ") + levels,
                              .memory_mib = 5 * 1024});
    EXPECT_EQ(seen.number("physical address"), 0x100200000U);
    EXPECT_GE(seen.number("boot_params"), 4 * GIB);
    EXPECT_EQ(seen["command line"], cmdline);
  }
}

TEST(Entry64, TheLoadersTablesNeedNotMapTheSetupDataChain) {
  EXPECT_EQ(boot({.road = "entry64", .loader_options = "node=300M"})["setup_data"], "type 9, 32 bytes");
}

TEST(Entry32, AnUnsuitableProcessorHaltsInsideTheImage) {
  for (const char* cpu :
       {"qemu32", "qemu64,-sse2,vendor=GenuineIntel", "qemu64,-sse2,vendor=AuthenticAMD", "qemu64,-cx8"}) {
    guest machine({.road = "entry32", .cmdline = "earlyprintk=ttyS0 nokaslr", .cpu = cpu});
    EXPECT_EQ(register_value(machine.wait_for_halt(), "EIP") & ~0x1ffU, MIB) << cpu;
    EXPECT_EQ(machine.serial(), "") << cpu;
  }
}

}  // namespace
}  // namespace boot::test
