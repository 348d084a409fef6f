// The choice of load addresses, seen through every address that it can give.
#include "unpacker/kaslr.h"

#include <gmock/gmock.h>

#include <bit>
#include <set>

#include "boot/paging_levels.h"
#include "build_settings.h"
#include "efi_tables.h"
#include "efistub/soft_reserve.h"
#include "tests/fakes/acpi.h"
#include "unpacker/heap.h"
#include "unpacker/params.h"
#include "unpacker/random.h"

namespace boot {
namespace {

using fake::cpu;
using fake::warning_text;
using testing::ElementsAre;

// Boots a fake machine again and again and collects the addresses that the chooser gives, so that
// a test can compare the whole set with the slots its memory map leaves. A prepare function shapes
// each machine, and the time stamp varies from boot to boot to vary the choice. A test with a
// single setup calls the chooser directly. The Random tests at the end check the number behind the
// choice, first against hand-worked values and then for its dependence on each source.
constexpr u64 LOADED_AT = 16 * MIB;
constexpr u64 SIZE = 64 * MIB;
using mibs = std::set<u64>;

const std::string NO_REGION = warning_text("Physical KASLR disabled: no suitable memory region!");
// Both warnings together mean that memory was searched and no slot came out; NO_REGION alone
// belongs to the rows that give up without that.
const std::string NO_SLOT = warning_text("Invalid physical address chosen!\n") + NO_REGION;

struct outcome {
  mibs physical, virtual_addresses;  // in MiB
  std::string console;
};

// Boots often enough to see each of a handful of slots. The image itself occupies [16, 80) MiB.
outcome choose(const char* cmdline, const std::function<void(fake::loader&)>& prepare, u64 size = SIZE,
               u64 loaded_at = LOADED_AT) {
  outcome seen;
  // The time stamp is all that the loop itself changes, so the same hundred boots come up in every
  // run.
  for (u64 boot = 0; boot < 100; boot++) {
    fake::loader machine(cmdline);
    machine.bp.hdr.init_size = SIZE;
    cpu().time_stamp = boot;
    prepare(machine);
    fake::loader::start_console();
    // The chooser copies the command line into the boot heap, so the heap must be ready before the
    // call.
    boot_heap_setup();
    // The output keeps this value when no slot is found, which is why such rows expect {16}.
    u64 output = loaded_at, virt = 16 * MIB;
    choose_load_addresses(loaded_at + MIB, output, size, virt);
    // The flag is expected in every case, even when only the virtual address could be randomized.
    EXPECT_EQ(machine.bp.hdr.loadflags, LOADFLAGS_RANDOMIZED);
    seen.physical.insert(output / MIB);
    seen.virtual_addresses.insert(virt / MIB);
    // Only the last boot's console is kept, so the expected text must be the same for all boots.
    seen.console = fake::loader::console();
  }
  return seen;
}

// Three slots at 1 GiB and one at 2 GiB.
void two_regions(fake::loader& machine) {
  // From 16 MiB to here are only 63 MiB, one too few for the image.
  machine.add_e820(0, 79 * MIB);
  // The region is [1023, 1093) MiB. Slots start at multiples of 2 MiB and must end inside, so
  // 1024, 1026 and 1028 fit, while 1030 + 64 = 1094 does not.
  machine.add_e820(GIB - MIB, SIZE + 6 * MIB);
  machine.add_e820(2 * GIB, SIZE);
  // Reserved memory of ample size, which must add no slot.
  machine.add_e820(3 * GIB, GIB, E820_TYPE_RESERVED);
}

TEST(Kaslr, ObeysTheMemoryOptions) {
  const mibs all = {1024, 1026, 1028, 2048};
  const struct {
    const char* cmdline;
    mibs physical;
    std::string console;
  } cases[] = {
      {"", all},
      {"memmap=1$1G", {1026, 1028, 2048}},
      {"memmap=1#1091M memmap=1!2G", {1024, 1026}},
      {"memmap=64M@1G memmap=0$1030M mem=nopentium memmap mem", all},
      {"memmap=0 mem=nopentium memmap=1$1G", {1026, 1028, 2048}},
      {"mem=1090M mem=4G", {1024, 1026}},
      {"memmap=1090M", {1024, 1026}},
      {"memmap=1090M$0", {1024, 1026}},
      {"memmap=exactmap,1$1G memmap=x,1$1G", all},
      {"mem=0 memmap=1$1G", all},
      {" \t-- memmap=1$1G", all},
      {"memmap=1$1,1$2,1$3,1$2G", {1024, 1026, 1028}},
      {"memmap=1$1,1$2,1$3,1$4,1@5", {16}, NO_REGION},
      {"memmap=1$1,1$2 memmap=1$3,1$4 memmap=8G", {16}, NO_REGION},
      {"mem=79M", {16}, NO_REGION},
      {"mem=1G", {16}, NO_SLOT},
      {"memmap=0xffffffff7fffffff$2G", {1024, 1026, 1028}},  // ends just below 2^64
      {"memmap=0xffffffffffffffff$2G", {1024, 1026, 1028}},
      {"hugepagesz=1G hugepagesz=1024M", all, warning_text("Repeatedly set hugeTLB page size of 1G!\n")},
  };
  // One reserved byte refuses each slot that covers it: the byte at 1091 MiB lies in [1028, 1092)
  // but not in [1026, 1090). The lowest limit wins, so "mem=1090M mem=4G" still leaves 1026, which
  // ends exactly there. Four memmap values are taken into account, and a fifth gives up the
  // physical choice, even when spread over several options. With "mem=79M" even the lowest place,
  // 16 + 64 = 80 MiB, ends too high.
  for (const auto& [cmdline, physical, console] : cases) {
    const outcome seen = choose(cmdline, two_regions);
    EXPECT_EQ(seen.physical, physical) << cmdline;
    EXPECT_EQ(seen.console, console) << cmdline;
    // The virtual address does not depend on the memory options, so it must vary even where the
    // physical one is stuck at 16.
    EXPECT_GT(seen.virtual_addresses.size(), 50U) << cmdline;
  }
}

TEST(Kaslr, AvoidsTheImageTheRamDiskAndIndirectData) {
  // With the image in [16, 80) and RAM ending at 146 MiB, the last start that fits is 146 - 64 =
  // 82.
  const auto near_the_image = [](fake::loader& machine) { machine.add_e820(0, 146 * MIB); };
  EXPECT_THAT(choose("", near_the_image).physical, ElementsAre(80, 82));

  const auto occupied = [](fake::loader& machine) {
    // Without the objects below, the starts 4096 to 4104 MiB would all fit.
    machine.add_e820(4 * GIB, SIZE + 8 * MIB);
    // This field holds the upper half of the address, so the RAM disk is the single byte at 4 GiB,
    // which refuses 4096.
    machine.bp.ext_ramdisk_image = 1;
    machine.bp.hdr.ramdisk_size = 1;
    // The byte lies at 4164 MiB: a kernel at 4100 ends just before it, one at 4102 would cover it.
    const setup_indirect data{.type = SETUP_DATA_PCI_ROM, .len = 1, .addr = 4 * GIB + SIZE + 4 * MIB};
    // An indirect entry that points to another indirect one is skipped. If it counted, its 1 GiB
    // would refuse every slot here.
    const setup_indirect nothing{.type = SETUP_DATA_INDIRECT, .len = GIB, .addr = 4 * GIB};
    machine.add_setup_data(SETUP_DATA_INDIRECT, host::record_bytes(nothing));
    machine.add_setup_data(SETUP_DATA_INDIRECT, host::record_bytes(data));
  };
  EXPECT_THAT(choose("", occupied).physical, ElementsAre(4098, 4100));
}

// These lie in host memory, which only five levels of paging put within reach.
TEST(Kaslr, AvoidsTheBlockTheCommandLineAndTheChain) {
  const std::function<u64(fake::loader&)> objects[] = {
      [](fake::loader& machine) { return address_of(&machine.bp); },
      [](fake::loader& machine) { return cmdline_address(machine.bp); },
      [](fake::loader& machine) { return address_of(&machine.add_setup_data(SETUP_DATA_PCI_ROM, {})); },
  };
  for (const auto& object : objects) {
    const auto only_there = [&](fake::loader& machine) {
      five_level_paging = 1;
      // The only RAM is the one 2 MiB slot that holds the object, so finding no slot means that
      // the object was avoided.
      machine.add_e820(align_down(object(machine), 2 * MIB), 2 * MIB);
    };
    EXPECT_EQ(choose("", only_there, 2 * MIB).console, NO_SLOT);
  }
}

// The block counts whole: a slot that only its second half lies in is refused too.
TEST(Kaslr, AvoidsTheWholeBlock) {
  fake::loader machine;
  const fake::low_pages memory(4 * MIB);
  // The added 1 makes the boundary lie above the start of the memory even if that is aligned,
  // which leaves room for the block's first half in front of it.
  const u64 boundary = align_up(u64{memory.address()} + 1, 2 * MIB);
  // The image counts as [16, 18) MiB. Above that, only the block can be what refuses the slot.
  ASSERT_GE(boundary, 18 * MIB);
  auto& block = *pointer_to<boot_params>(boundary - sizeof(boot_params) / 2);
  block = machine.bp;
  block.hdr.init_size = 2 * MIB;
  block.e820_table[0] = {boundary, 2 * MIB, E820_TYPE_RAM};
  block.e820_entries = 1;
  // The calls below are not handed a block; they find it through this pointer, so it must be set
  // before them.
  active_boot_params = &block;
  fake::loader::start_console();
  boot_heap_setup();

  u64 output = LOADED_AT, virt = 16 * MIB;
  choose_load_addresses(LOADED_AT + MIB, output, 2 * MIB, virt);
  EXPECT_EQ(output, LOADED_AT);
  EXPECT_EQ(fake::loader::console(), NO_SLOT);
}

TEST(Kaslr, TheLimitFollowsThePagingDepth) {
  for (const u32 five_levels : {0, 1}) {
    const auto high = [&](fake::loader& machine) {
      five_level_paging = five_levels;
      // The region reaches 2 MiB past 2^46. Its first slot ends at 2^46 and its second 2 MiB
      // higher, which needs five levels.
      machine.add_e820(bit(46) - SIZE, SIZE + 2 * MIB);
    };
    mibs expected = {(bit(46) - SIZE) / MIB};  // ends exactly at the limit of four levels
    if (five_levels != 0) expected.insert((bit(46) - SIZE) / MIB + 2);
    EXPECT_EQ(choose("", high).physical, expected);
  }
}

TEST(Kaslr, KeepsGigabytePagesFree) {
  const auto around_two_pages = [](fake::loader& machine) {
    // This is [960, 3136) MiB, with whole gigabyte pages at 1024 and 2048 and room for one slot on
    // either side of them.
    machine.add_e820(GIB - SIZE, 2 * GIB + 2 * SIZE);
  };
  // The last count given wins. With both pages kept, only [960, 1024) and [3072, 3136) are left.
  EXPECT_THAT(choose("hugepagesz=1G hugepages=9 hugepages=2", around_two_pages).physical,
              ElementsAre(960, 3072));
  for (const char* cmdline : {"hugepagesz=1G hugepages=1", "hugepagesz=1G hugepages=0x1"}) {
    // With one page kept, the lower one goes: after 960 the next slot starts at 2048 or higher.
    const mibs one_kept = choose(cmdline, around_two_pages).physical;
    EXPECT_GE(*one_kept.upper_bound(960), 2048U) << cmdline;
    EXPECT_LT(*one_kept.upper_bound(960), 3072U) << cmdline;
  }
  // A count applies to the page size given before it. Here that is not 1G, so nothing is kept and
  // slots inside the first gigabyte page turn up.
  for (const char* cmdline : {"hugepages=2 hugepagesz=1G", "hugepagesz=1G hugepagesz=2M hugepages=2"})
    EXPECT_LT(*choose(cmdline, around_two_pages).physical.upper_bound(960), 2048U) << cmdline;
}

// However high the image was loaded, the kernel may move down to 512 MiB, and no further.
TEST(Kaslr, AnImageLoadedHighMayMoveDownTo512MiB) {
  const auto low_regions = [](fake::loader& machine) {
    machine.add_e820(256 * MIB, SIZE);
    machine.add_e820(512 * MIB, SIZE);
  };
  const outcome seen = choose("", low_regions, SIZE, 2 * GIB);
  EXPECT_THAT(seen.physical, ElementsAre(512));
  EXPECT_EQ(seen.console, "");
}

TEST(Kaslr, HaltsWhenTheHeapCannotHoldTheCommandLine) {
  fake::loader machine("memmap=1$1G");
  fake::loader::start_console();
  boot_heap_setup();
  // This uses up the heap but for a few bytes, while the copy of the command line needs 12 with
  // its NUL.
  ASSERT_NE(boot_heap_alloc(64 * KIB - 8), nullptr);
  u64 output = LOADED_AT, virt = 16 * MIB;
  EXPECT_TRUE(fake::halts([&] { choose_load_addresses(LOADED_AT + MIB, output, SIZE, virt); }));
  EXPECT_EQ(fake::loader::console(), fake::halt_text("Failed to allocate space for tmp_cmdline"));
}

TEST(Kaslr, StaysInMemoryThatCannotBeUnplugged) {
  // 1024 starts below the first range of fixed memory and 2048 lies in hot-pluggable memory, which
  // leaves 1026 and 1028.
  const auto numa = [](fake::loader& machine) {
    two_regions(machine);
    machine.bp.acpi_rsdp_addr =
        fake::place_acpi(machine, {fake::memory_affinity(GIB + 2 * MIB, SIZE + GIB / 2),
                                   fake::memory_affinity(2 * GIB, GIB, fake::HOT_PLUGGABLE)});
  };
  EXPECT_THAT(choose("", numa).physical, ElementsAre(1026, 1028));
}

TEST(Kaslr, UsesOnlyTheFirstHundredAreas) {
  const auto many = [](fake::loader& machine) {
    // These fill 99 areas with one slot each.
    for (u64 i = 1; i < 100; i++) machine.add_e820(i * GIB, SIZE);
    machine.add_e820(100 * GIB, GIB);  // most of the slots are in the hundredth area
    // As the 101st area this must be ignored. It has far more slots than all the others together,
    // so a hundred draws would hardly miss it.
    machine.add_e820(101 * GIB, 100 * GIB);
  };
  const u64 highest = *choose("", many).physical.rbegin();
  EXPECT_GE(highest, 100 * 1024U);
  EXPECT_LT(highest, 101 * 1024U);
}

// The descriptors lie as far apart as the firmware said, whatever that is; with no size given there are none.
TEST(Kaslr, PrefersTheEfiMemoryMap) {
  const struct {
    u64 unaccepted_attribute;
    bool nosoftreserve;
    mibs physical;
    u32 descriptor_size = 48;
  } cases[] = {{0, false, {4096, 5120}},       {0, true, {4096, 5120, 6144}},
               {0x10000, true, {5120}},        {0, false, {4096, 5120}, 40},
               {0, false, {4096, 5120}, 4096}, {0, false, {LOADED_AT / MIB}, 0}};
  // Only a type 7 region and a type 15 region are used by default, and nosoftreserve adds the one
  // with attribute 0x40000. If a region carries 0x10000, only such regions count, so 5120 stands
  // alone.
  for (const auto& row : cases) {
    const auto uefi = [&](fake::loader& machine) {
      // The e820 regions must not be used as long as there is an EFI map, not even when its
      // descriptor size is 0.
      two_regions(machine);
      stub_opt_nosoftreserve = row.nosoftreserve;
      const u64 map[][5] = {{7, 4 * GIB, 0, SIZE / 4096},
                            {15, 5 * GIB, 0, SIZE / 4096, row.unaccepted_attribute},
                            {7, 6 * GIB, 0, SIZE / 4096, 0x40000},
                            {4, 7 * GIB, 0, SIZE / 4096}};
      // A record takes 40 bytes, so the stride is never less. That keeps the records apart when
      // the row's size is 0.
      const u64 stride = max<u64>(row.descriptor_size, sizeof map[0]);
      // The gaps between records hold 0xa5, so a reader that stepped by its own idea of the size
      // would meet nonsense.
      host::bytes laid_out(std::size(map) * stride, 0xa5);
      for (size_t i = 0; i < std::size(map); i++)
        std::ranges::copy(host::record_bytes(map[i]), laid_out.begin() + i * stride);
      const u64 address = machine.place(laid_out);
      machine.bp.efi_info = {fourcc("EL32"),         0, row.descriptor_size, 1, low32(address),
                             low32(laid_out.size()), 0, high32(address)};
    };
    const outcome seen = choose("", uefi);
    EXPECT_EQ(seen.physical, row.physical) << row.descriptor_size;
    EXPECT_EQ(seen.console, row.descriptor_size == 0 ? NO_SLOT : "");
  }
}

TEST(Kaslr, TheVirtualAddressKeepsTheKernelBelow1GiB) {
  // The size is 1004 MiB, so a start at 20 MiB ends exactly at 1 GiB and 22 would end beyond it.
  EXPECT_THAT(choose("", two_regions, GIB - 20 * MIB).virtual_addresses, ElementsAre(16, 18, 20));
}

// Hashing as the number's definition has it: each whole little-endian word in after a rotation by 7.
u64 hash_words(u64 hash, const void* data, size_t size) {
  // Up to seven bytes left at the end are not hashed.
  for (size_t offset = 0; offset + 8 <= size; offset += 8)
    hash = std::rotr(hash, 7) ^ load<u64>(static_cast<const u8*>(data) + offset);
  return hash;
}

// The block's last word goes in unrotated, so a test can choose the hash that the sources are mixed into.
TEST(Random, FoldsTheProductOfTheMixedHash) {
  constexpr u64 RDRAND_VALUE = 0x0123456789abcdef, TIME_STAMP = 0xfedcba9876543210;
  const struct {
    const char* sources;
    u64 mixed_in;
    unsigned timer_reads;
    std::function<void()> set_up;
  } sources[] = {
      {"RDRAND alone, which keeps the timer unread", RDRAND_VALUE, 0,
       [] { cpu().random_numbers = {RDRAND_VALUE}; }},
      {"RDRAND on its tenth try", RDRAND_VALUE, 0,
       [] {
         // Nine failures and then a success still count. After ten the source is dropped, though a
         // number is waiting, as the later rows show.
         cpu().rdrand_failures = 9;
         cpu().random_numbers = {RDRAND_VALUE};
       }},
      {"RDRAND and the time stamp", RDRAND_VALUE ^ TIME_STAMP, 0,
       [] {
         cpu().cpuid[{1, 0}].edx |= bit(4);
         cpu().time_stamp = TIME_STAMP;
         cpu().random_numbers = {RDRAND_VALUE};
       }},
      {"the time stamp alone", TIME_STAMP, 0,
       [] {
         cpu().cpuid[{1, 0}].edx |= bit(4);
         cpu().time_stamp = TIME_STAMP;
         cpu().rdrand_failures = 10;
         cpu().random_numbers = {RDRAND_VALUE};
       }},
      // The first status has the null count set: that count is not valid yet, so the timer is read again.
      {"the timer, after ten failures of RDRAND", 0x1234, 2,
       [] {
         cpu().rdrand_failures = 10;
         cpu().random_numbers = {RDRAND_VALUE};
         // Each read of the timer takes three bytes: the status, then the count with its low byte
         // first. The second read gives 0x34 and 0x12, that is 0x1234.
         cpu().read_port = [answers = std::vector<u8>{0x40, 0x99, 0x88, 0x00, 0x34, 0x12},
                            next = size_t{0}](u16) mutable { return answers.at(next++); };
       }},
  };
  constexpr u64 M = 0x5d6008cbf3848dd3;  // the product's low half plus its high half, worked out by hand
  // For 2^32 the product's low half is 0xf3848dd300000000 and its high half 0x5d6008cb. For
  // U64_MAX they are 2^64 - M and M - 1, which add up to U64_MAX again.
  const std::pair<u64, u64> folds[] = {{0, 0}, {1, M}, {bit(32), 0xf3848dd35d6008cb}, {U64_MAX, U64_MAX}};

  for (const auto& [what, mixed_in, timer_reads, set_up] : sources) {
    for (auto [hash, number] : folds) {
      fake::loader machine;
      machine.set_cmdline(nullptr);
      cpu().add_rdrand();
      // Without this bit the time stamp is not used; the rows that want it set the bit again.
      cpu().cpuid[{1, 0}].edx &= ~bit(4);
      cpu().read_port = [](u16) -> u8 { return 0; };
      set_up();
      const char banner[] = BUILD_BANNER;
      u8* const block = reinterpret_cast<u8*>(&machine.bp);
      const u64 unchosen = hash_words(hash_words(0, banner, sizeof banner - 1), block, sizeof machine.bp);
      // The last word is mixed in by a plain XOR, so this store makes the block's hash equal hash
      // ^ mixed_in, and the sources then cancel mixed_in. It works only while that word was zero
      // before and nothing else in the block changes after it was hashed.
      store<u64>(block + sizeof machine.bp - 8, unchosen ^ hash ^ mixed_in);

      EXPECT_EQ(kaslr_get_random_long("Physical"), number) << what << ", hash " << hash;
      // Each read of the timer is started by one such command, so the writes count the reads.
      EXPECT_EQ(cpu().port_writes, std::vector(timer_reads, fake::port_write{0x43, 0xc2})) << what;
    }
  }
}

TEST(Random, EverySourceChangesTheNumber) {
  const std::function<void(fake::loader&, u8)> sources[] = {
      [](fake::loader& machine, u8 value) { machine.bp.padding8[275] = value; },
      [](fake::loader&, u8 value) { cpu().time_stamp = value; },
      [](fake::loader&, u8 value) {
        cpu().add_rdrand();
        cpu().random_numbers = {value};
      },
      // Without the other two the interval timer is read, again if its first count is not valid yet.
      [](fake::loader&, u8 value) {
        cpu().add_rdrand();
        cpu().cpuid[{1, 0}].edx &= ~bit(4);
        // The value is the high byte of the second count; the first is thrown away because of its
        // status.
        cpu().read_port = [answers = std::vector<u8>{0x40, 0, 0, 0, 0, value},
                           next = size_t{0}](u16 port) mutable {
          EXPECT_EQ(port, 0x40);
          // Three bytes belong to one command: for bytes 0 to 2 one must have been written, for
          // bytes 3 to 5 two.
          EXPECT_EQ(cpu().port_writes, std::vector(next / 3 + 1, fake::port_write{0x43, 0xc2}));
          return answers.at(next++);
        };
      },
  };
  for (const auto& source : sources) {
    const auto draw = [&](u8 value) {
      fake::loader machine;
      machine.set_cmdline(nullptr);
      source(machine, value);
      return kaslr_get_random_long("Physical");
    };
    // Equal draws show that nothing else varies between two machines; otherwise the next check
    // would prove nothing about the source.
    EXPECT_EQ(draw(1), draw(1));
    EXPECT_NE(draw(1), draw(2));
  }
}

}  // namespace
}  // namespace boot
