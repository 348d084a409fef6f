// The paging-depth switch, the identity maps and the page-fault handler.
#include <gmock/gmock.h>

#include "boot/paging_levels.h"
#include "coco/sev/status.h"
#include "tests/fakes/loader.h"
#include "tests/support/test_kernel.h"
#include "unpacker/identity_map.h"
#include "unpacker/idt.h"
#include "unpacker/params.h"

namespace boot {
namespace {

using fake::cpu;

// It stands for the memory encryption bit. Bit 51 lies just above the address bits below, so
// masking an entry with them strips it.
constexpr u64 ENCRYPTED = bit(51);
// Bits 12 to 50: what is left out are the low twelve flag bits, the encryption bit and the
// no-execute bit 63.
constexpr u64 ADDRESS_BITS = 0x0007fffffffff000;

// Entries and CR3 keep flags in their low twelve bits, so a table has to start on a page boundary.
struct alignas(PAGE_SIZE) table {
  u64 entries[512];
};

// The entry that translates `address`, as the processor finds it; 0 if there is none.
u64 leaf_entry(u64 address) {
  // The present bit is set by hand so that CR3 passes the check made on each entry before going
  // down a level; the mask removes it again.
  u64 entry = cpu().cr3 | 1;
  // CR4 bit 12 means five levels, which adds a step at shift 48. The present check comes before
  // each descent, so a 4 KiB entry without the present bit is still returned as it stands.
  for (int shift = (cpu().cr4 & bit(12)) != 0 ? 48 : 39; shift >= 12; shift -= 9) {
    if ((entry & 1) == 0) return 0;
    entry = pointer_to<u64>(entry & ADDRESS_BITS)[address >> shift & 511];
    // Bit 7 marks a large page just at the 2 MiB and 1 GiB levels, where it ends the walk early.
    if ((shift == 21 || shift == 30) && (entry & 0x80) != 0) break;
  }
  return entry;
}

// The flags of the entries above the leaf that translates `address`.
std::vector<u64> table_entry_flags(u64 address) {
  std::vector<u64> flags;
  u64 entry = cpu().cr3 | 1;
  // Stopping above shift 21 leaves out the 2 MiB entry, so there are two entries with four levels
  // and three with five.
  for (int shift = (cpu().cr4 & bit(12)) != 0 ? 48 : 39; shift > 21 && (entry & 1) != 0; shift -= 9) {
    entry = pointer_to<u64>(entry & ADDRESS_BITS)[address >> shift & 511];
    flags.push_back(entry & ~ADDRESS_BITS);
  }
  return flags;
}

// True just for a whole 2 MiB page with the identity address and exactly the flags 0x1e3: for 19
// MiB the entry must be 18 MiB | 0x1e3. A large page that was split into 4 KiB pages does not
// count.
bool is_mapped(u64 address) {
  return (leaf_entry(address) & ~ENCRYPTED) == (align_down(address, 2 * MIB) | 0x1e3);
}

// Does what the processor would do on a fault: CR2 holds the address before the handler runs. The
// instruction pointer lies 0x1234 into the image, which is the offset that the report prints.
void page_fault(u64 address, u64 error_code) {
  pt_regs regs{.ip = fake::image().memory.start + 0x1234};
  cpu().cr2 = address;
  handle_boot_page_fault(&regs, error_code);
}

// A machine whose tables start out empty. The depth is set in CR4 beforehand to the one that will
// be chosen, so no switch takes place and no table for one is passed.
struct paged_machine : fake::loader {
  explicit paged_machine(unsigned levels = 4) {
    if (levels == 5) {
      cpu().add_five_levels();
      cpu().cr4 = bit(12);
    }
    cpu().cr3 = address_of(&loaders_table);
    configure_paging_levels(&bp, nullptr);
    start_console();
  }

  // How many more page directories the pool can give, once the first is there.
  static unsigned directories_left() {
    // Each step maps one byte in a new GiB, which costs one directory, until the pool is empty and
    // the routine halts. Starting at 8 GiB keeps clear of what the tests map lower down. The halt
    // is printed on the console.
    unsigned count = 0;
    while (!fake::halts([&] { add_identity_map((count + 8) * GIB, (count + 8) * GIB + 1); })) count++;
    return count;
  }

  table loaders_table{};
};

TEST(IdentityMap, CoversTheImageAndWhatTheLoaderHandedOverAndGrowsOnAFault) {
  for (const unsigned levels : {4, 5}) {
    paged_machine machine(levels);
    // The 3 MiB of data follow the node's header, so the address 3 MiB past the node is still
    // inside it, and more than one large page is needed.
    const u64 node = address_of(&machine.add_setup_data(SETUP_DATA_PCI_ROM, host::bytes(3 * MIB)));
    // The image covers 17 to 19 MiB; widened to 2 MiB pages that is 16 to 20 MiB, so 16 and 19 MiB
    // are mapped and 20 MiB is not.
    fake::image().memory = {17 * MIB, 2 * MIB};
    init_identity_maps(&machine.bp);
    const u64 cmdline = cmdline_address(machine.bp);
    for (const u64 address :
         {16 * MIB, 19 * MIB, address_of(&machine.bp) + 4095, cmdline + 2047, node, node + 3 * MIB})
      EXPECT_TRUE(is_mapped(address)) << levels << " levels, " << std::hex << address;
    EXPECT_FALSE(is_mapped(20 * MIB));

    // Both addresses need a new entry in the top table: bit 40 gives index 2 at shift 39, and bit
    // 50 gives index 4 at shift 48.
    const u64 far = bit(levels == 5 ? 50 : 40);
    // Error code 2 is a write to a missing page. Just the large page around the address is added,
    // from 2 to 4 MiB past `far`.
    page_fault(far + 3 * MIB, 2);
    EXPECT_THAT((std::array{is_mapped(far), is_mapped(far + 2 * MIB), is_mapped(far + 4 * MIB)}),
                testing::ElementsAre(false, true, false));

    // Two bytes on either side of a 512 GiB boundary, so the range needs tables below two
    // different entries at shift 39.
    add_identity_map(512 * GIB - 1, 512 * GIB + 1);
    EXPECT_TRUE(is_mapped(512 * GIB - 1) && is_mapped(512 * GIB));
    EXPECT_EQ(table_entry_flags(far), std::vector<u64>(levels - 2, 0x63));
  }
}

TEST(IdentityMap, WithoutACommandLineMapsTheFirstLargePage) {
  paged_machine machine;
  machine.set_cmdline(nullptr);
  init_identity_maps(&machine.bp);
  // 0x1000 lies in the first 2 MiB, which no other part of the handover accounts for.
  EXPECT_TRUE(is_mapped(0x1000));
}

// With five levels, the 32-bit entry's table hangs below the spare top-level page.
TEST(IdentityMap, ExtendsTheTablesOfThe32BitEntryUntilThePoolIsEmpty) {
  for (const unsigned levels : {4, 5}) {
    paged_machine machine(levels);
    const fake::low_pages block(PAGE_SIZE);
    auto* area = reinterpret_cast<table*>(page_table_area);
    // The first six pages hold the tables built below, and the other 26 are the pool. The filler
    // has the present bit set, so a page used without being cleared would seem full of mappings.
    std::fill_n(page_table_area + 6 * PAGE_SIZE, 26 * PAGE_SIZE, 0xa5);
    area[0].entries[0] = address_of(&area[1]) | 7;
    for (u64 i = 0; i < 4; i++) area[1].entries[i] = address_of(&area[2 + i]) | 7;
    area[1].entries[4] = 4 * GIB | 0x83;
    // Its flags differ from the 0x1e3 of a new mapping, so the check further down shows that an
    // existing entry is kept and not rewritten.
    area[2].entries[8] = 16 * MIB | 0x183;
    // The present bit is clear but bit 8 is set, and such an entry counts as taken: mapping 18 MiB
    // leaves it alone.
    area[2].entries[9] = 18 * MIB | 0x100;
    table spare{{address_of(area) | 7}};
    cpu().cr3 = address_of(levels == 5 ? &spare : area);
    const u64 top = cpu().cr3;

    // The block lies below 4 GiB, where the four directories already exist, so mapping it takes
    // nothing from the pool.
    init_identity_maps(pointer_to<boot_params>(block.address()));
    add_identity_map(4 * GIB + 5, 4 * GIB + 6);
    add_identity_map(18 * MIB, 18 * MIB + 1);
    EXPECT_EQ(cpu().cr3, top);
    EXPECT_EQ(leaf_entry(16 * MIB), 16 * MIB | 0x183);
    EXPECT_EQ(leaf_entry(4 * GIB), 4 * GIB | 0x83);
    EXPECT_EQ(area[2].entries[9], 18 * MIB | 0x100);
    // All 26 pages are still there. This call has to come before the console check, because it
    // provokes the halt whose text is expected there.
    EXPECT_EQ(machine.directories_left(), 26U);
    EXPECT_EQ(machine.console(), fake::halt_text("Error: kernel_ident_mapping_init() failed\n"));
    // Splitting a large page needs a page for the new table. With the pool empty the call returns
    // -12 and the large page stays whole.
    EXPECT_EQ(mark_page_not_present(16 * MIB), -12);
    EXPECT_EQ(leaf_entry(16 * MIB), 16 * MIB | 0x183);
  }
}

// A table page whose level below could not be filled stays out of the tables, and out of the pool.
TEST(IdentityMap, AFailedMappingLinksNothing) {
  paged_machine machine;
  auto* area = reinterpret_cast<table*>(page_table_area);
  area[0].entries[0] = address_of(&area[1]) | 7;
  for (u64 i = 0; i < 4; i++) area[1].entries[i] = address_of(&area[2 + i]) | 7;
  cpu().cr3 = address_of(area);
  const fake::low_pages block(PAGE_SIZE);
  init_identity_maps(pointer_to<boot_params>(block.address()));
  // These take 25 of the pool's 26 pages.
  for (u64 i = 0; i < 25; i++) add_identity_map((8 + i) * GIB, (8 + i) * GIB + 1);
  // 600 GiB falls under the second top-level entry and needs two new pages, one for each level
  // below. The last page goes to one of them and nothing is left for the other.
  EXPECT_TRUE(fake::halts([] { add_identity_map(600 * GIB, 600 * GIB + 1); }));
  EXPECT_EQ(area[0].entries[1], 0U);
  // One directory would do here, so the halt shows that the page taken by the failed call was not
  // returned.
  EXPECT_TRUE(fake::halts([] { add_identity_map(40 * GIB, 40 * GIB + 1); }));
}

TEST(IdentityMap, ChangesOnePageOfALargeOne) {
  // The middle of the large page from 64 to 66 MiB, so the split has to give each small page its
  // own address.
  constexpr u64 PAGE = 65 * MIB;
  for (const unsigned levels : {4, 5}) {
    paged_machine machine(levels);
    init_identity_maps(&machine.bp);
    // A touch acts as a read fault on a missing page, so the handler can map the large page before
    // it is split.
    cpu().on_touch = [](u64 address) { page_fault(address, 0); };
    u64 seen_at_reload = 0;
    cpu().after_cr3_write = [&] { seen_at_reload = leaf_entry(PAGE); };
    ASSERT_EQ(mark_page_not_present(PAGE + 5), 0);
    // The entry is already changed when CR3 is reloaded, or the reload could not drop the old
    // translation. 0x162 is 0x163 without the present bit.
    EXPECT_EQ(seen_at_reload, PAGE | 0x162);
    // The table from the first split is used again. A second split would bring back the page
    // removed before.
    ASSERT_EQ(mark_page_not_present(PAGE + 2 * PAGE_SIZE), 0);
    EXPECT_EQ(leaf_entry(PAGE), PAGE | 0x162);
    EXPECT_EQ(leaf_entry(PAGE + PAGE_SIZE), (PAGE + PAGE_SIZE) | 0x163);
    EXPECT_EQ(leaf_entry(64 * MIB), 64 * MIB | 0x163);
  }
}

TEST(IdentityMap, FlushesAPageBeforeItsEncryptionChanges) {
  paged_machine machine;
  sme_me_mask = ENCRYPTED;
  init_identity_maps(&machine.bp);
  std::vector<u64> entries_at_flush;
  // Records the entry as it stands at the flush, which must still be the old one: encrypted before
  // the page is decrypted, plain before it is encrypted again.
  cpu().on_cache_flush = [&](u64 page) { entries_at_flush.push_back(leaf_entry(page)); };
  ASSERT_EQ(mark_page_decrypted(16 * MIB + 1), 0);
  ASSERT_EQ(mark_page_encrypted(16 * MIB), 0);
  // This leaves the encryption as it is, so no third flush is recorded.
  ASSERT_EQ(mark_page_not_present(16 * MIB), 0);
  EXPECT_THAT(entries_at_flush, testing::ElementsAre(ENCRYPTED | 16 * MIB | 0x163, 16 * MIB | 0x163));
  EXPECT_EQ(leaf_entry(16 * MIB), ENCRYPTED | 16 * MIB | 0x162);
  EXPECT_EQ(table_entry_flags(16 * MIB), std::vector<u64>(2, ENCRYPTED | 0x63));
}

TEST(PageFault, AnythingButAMissingPageIsReported) {
  // Bit 0 means that the page was present, bit 2 an access from user mode and bit 3 a reserved bit
  // set in a table. None of them is cured by adding a mapping.
  for (const u64 error_code : {1, 4, 8}) {
    const paged_machine machine;
    EXPECT_TRUE(fake::halts([&] { page_fault(0xabcdef123, error_code); }));
    EXPECT_EQ(machine.console(),
              "Unexpected page-fault:\nError Code: 000000000000000" + std::to_string(error_code) +
                  "\nCR2: 0x0000000abcdef123\nRIP relative to _head: 0x0000000000001234\n" +
                  fake::halt_text("Stopping.\n"));
  }
}

extern "C" void boot_page_fault_entry();
extern "C" void boot_nmi_entry();
extern "C" void boot_vc_entry_first();
extern "C" void boot_vc_entry_second();

// Each gate as the processor reads it: {handler, selector, IST and type bytes, reserved}, or zeros.
std::map<unsigned, std::array<u64, 4>> live_gates() {
  std::map<unsigned, std::array<u64, 4>> gates;
  // The limit is the table's size less one: 32 gates of 16 bytes give 0x1ff.
  EXPECT_EQ(u16{cpu().idt.size}, 0x1ff);
  const u8* table = pointer_to<u8>(cpu().idt.address);
  for (unsigned vector = 0; vector < 32; vector++) {
    const u8* gate = table + vector * 16;
    if (std::all_of(gate, gate + 16, [](u8 byte) { return byte == 0; })) continue;
    // A gate holds its handler in three pieces: bits 0 to 15 at byte 0, bits 16 to 31 at byte 6
    // and bits 32 to 63 at byte 8.
    const u64 handler = load<u16>(gate) | u64{load<u16>(gate + 6)} << 16 | u64{load<u32>(gate + 8)} << 32;
    gates[vector] = {handler, load<u16>(gate + 2), load<u16>(gate + 4), load<u32>(gate + 12)};
  }
  return gates;
}

// 0x8f00 is read from two bytes: 0 for no separate interrupt stack, then 0x8f for a present 64-bit
// trap gate of privilege level 0.
std::array<u64, 4> trap_gate(void (*handler)()) { return {address_of(handler), 0x10, 0x8f00, 0}; }

TEST(BootIdt, HoldsTrapGatesForEachStageAndIsEmptiedAtTheEnd) {
  for (const bool sev_es : {false, true}) {
    const fake::loader machine;
    load_first_stage_idt();
    EXPECT_THAT(live_gates(), testing::ElementsAre(std::pair(29U, trap_gate(boot_vc_entry_first))));
    sev_status = sev_es ? bit(1) : 0;
    load_second_stage_idt();
    // Comparing the whole map also shows that the first stage's gate 29 is gone when SEV-ES is
    // off.
    std::map<unsigned, std::array<u64, 4>> expected = {{2, trap_gate(boot_nmi_entry)},
                                                       {14, trap_gate(boot_page_fault_entry)}};
    if (sev_es) expected[29] = trap_gate(boot_vc_entry_second);
    EXPECT_EQ(live_gates(), expected) << sev_es;
    sev_status = 0;
    teardown_boot_idt();
    EXPECT_EQ(u16{cpu().idt.size}, 0);
    EXPECT_EQ(u64{cpu().idt.address}, 0U);
  }
}

TEST(PagingSwitch, BorrowsTheHighestFreeLowMemoryAndGivesItBack) {
  // The place is two pages below a limit. The limit is the base memory size, at most 0x9f000, or
  // the EBDA if that is lower, rounded down to a page: 601 KiB is 0x96400, so 0x96000 and the
  // place 0x94000. Usable e820 entries are then tried from the last one back, and one too small
  // for two whole pages is passed over.
  const struct {
    // A size below 128 KiB is replaced by the upper limit, and an EBDA at or below 0x20000 is
    // ignored.
    u16 base_kib, ebda_segment;
    // With UEFI the two BIOS values are not consulted, so the limit stays at 0x9f000.
    bool uefi;
    std::vector<boot_e820_entry> e820;
    u64 place;
  } cases[] = {
      {639, 0, false, {{0, 0x9fc00, E820_TYPE_RAM}, {MIB, GIB, E820_TYPE_RAM}}, 0x9d000},
      {639, 0x9e00, false, {}, 0x9c000},
      {510, 0x2000, false, {}, 0x7d000},
      {100, 0x9fc0, false, {}, 0x9d000},
      {512, 0x7000, true, {}, 0x9d000},
      {640,
       0,
       false,
       {{0, 0x50800, E820_TYPE_RAM}, {0x60000, 0x1fff, E820_TYPE_RAM}, {0x70000, MIB, E820_TYPE_NVS}},
       0x4e000},
      {640, 0, false, {{0, 0x1000, E820_TYPE_RAM}}, 0x9d000},
      {640, 0, false, {{0x60000, 0x2000, E820_TYPE_RAM}}, 0x60000},
      {640, 0, false, {{0, 0x40000, E820_TYPE_RAM}, {0x50000, 0x10000, E820_TYPE_RAM}}, 0x5e000},
      {128, 0, false, {}, 0x1e000},
      {601, 0, false, {}, 0x94000},
      {639, 0x9e80, false, {}, 0x9c000},
  };
  const host::bytes rubbish = test::noise(0xa0000);
  for (const auto& row : cases) {
    fake::loader machine;
    cpu().add_five_levels();
    cpu().cr3 = 0x1234000;
    // The noise has to go in before the two BIOS values, which it would overwrite. It also makes
    // lost or moved bytes visible in the later comparison.
    host::overwrite(cpu().low_memory, 0, rubbish);
    store(&cpu().low_memory[0x413], row.base_kib);
    store(&cpu().low_memory[0x40e], row.ebda_segment);
    if (row.uefi) machine.bp.efi_info.efi_loader_signature = fourcc("EL64");
    for (const boot_e820_entry& entry : row.e820) machine.add_e820(entry.addr, entry.size, entry.type);
    const host::bytes before = cpu().low_memory;
    u64 place = 0;
    // The code copy occupies the second of the two borrowed pages, so the place starts one page
    // below it.
    cpu().on_trampoline = [&](u64 copy) { place = copy - PAGE_SIZE; };

    table top;
    configure_paging_levels(&machine.bp, &top);
    EXPECT_EQ(place, row.place);
    EXPECT_TRUE(cpu().low_memory == before);
    EXPECT_EQ(cpu().cr3, address_of(&top));
    // Going from four levels to five, the old top table becomes the first entry of the new one,
    // with the flags 0x67.
    EXPECT_EQ(top.entries[0], 0x1234067U);
    EXPECT_EQ(std::count(top.entries, top.entries + 512, 0), 511);
  }
}

TEST(PagingSwitch, FiveLevelsNeedTheProcessorAndNoNo5lvl) {
  const struct {
    const char* cmdline;
    // A switch is expected exactly where `la57_on` differs from `five_levels`. The flag must be a
    // whole word, so "no5lvl=1" and "no5lvlx" do not turn five levels off.
    bool cpu_has_la57, la57_on, five_levels, switched;
  } cases[] = {
      {"quiet", true, false, true, true},
      {"quiet", true, true, true, false},
      {"quiet no5lvl", true, false, false, false},
      {"quiet no5lvl", true, true, false, true},
      {"no5lvl=1 no5lvlx", true, true, true, false},
      {"quiet", false, false, false, false},
  };
  for (auto [cmdline, cpu_has_la57, la57_on, five_levels, switched] : cases) {
    SCOPED_TRACE(cmdline);
    fake::loader machine(cmdline);
    if (cpu_has_la57) cpu().add_five_levels();
    table fourth{}, fifth{{address_of(&fourth) | 0x67}}, top;
    cpu().cr3 = address_of(la57_on ? &fifth : &fourth);
    cpu().cr4 = la57_on ? bit(12) : 0;
    bool called = false;
    cpu().on_trampoline = [&](u64) { called = true; };
    configure_paging_levels(&machine.bp, &top);
    EXPECT_EQ(called, switched);
    // With four levels the extra level is folded away: it has one entry, and the top table is
    // indexed from bit 39 instead of 48.
    EXPECT_EQ(std::tuple(five_level_paging, pgdir_shift, ptrs_per_p4d),
              five_levels ? std::tuple(1U, 48U, 512U) : std::tuple(0U, 39U, 1U));
  }
}

TEST(PagingSwitch, WithoutACommandLineGoesToFourLevelsThroughEncryptedEntries) {
  fake::loader machine;
  machine.set_cmdline(nullptr);
  // The count is larger than the 128 entries that the table holds, and the switch still completes.
  machine.bp.e820_entries = 255;
  cpu().add_five_levels();
  sme_me_mask = ENCRYPTED;
  // The fourth-level table is found through the first entry of the fifth, once the encryption bit,
  // bit 63 and the low flags are masked off. Its contents are then copied to the new top table.
  table fourth{{1, 2, 3}}, fifth{{address_of(&fourth) | ENCRYPTED | bit(63) | 0x67}}, top;
  cpu().cr3 = address_of(&fifth) | ENCRYPTED | 0x18;
  cpu().cr4 = bit(12);
  configure_paging_levels(&machine.bp, &top);
  EXPECT_EQ(cpu().cr4, 0U);
  EXPECT_EQ(five_level_paging, 0U);
  EXPECT_THAT(top.entries, testing::ElementsAreArray(fourth.entries));
}

}  // namespace
}  // namespace boot
