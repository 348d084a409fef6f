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

constexpr u64 ENCRYPTED = bit(51);
constexpr u64 ADDRESS_BITS = 0x0007fffffffff000;

struct alignas(PAGE_SIZE) table {
  u64 entries[512];
};

// The entry that translates `address`, as the processor finds it; 0 if there is none.
u64 leaf_entry(u64 address) {
  u64 entry = cpu().cr3 | 1;
  for (int shift = (cpu().cr4 & bit(12)) != 0 ? 48 : 39; shift >= 12; shift -= 9) {
    if ((entry & 1) == 0) return 0;
    entry = pointer_to<u64>(entry & ADDRESS_BITS)[address >> shift & 511];
    if (shift == 21 && (entry & 0x80) != 0) break;
  }
  return entry;
}

bool is_mapped(u64 address) {
  return (leaf_entry(address) & ~ENCRYPTED) == (align_down(address, 2 * MIB) | 0x1e3);
}

void page_fault(u64 address, u64 error_code) {
  pt_regs regs{.ip = fake::image().memory.start + 0x1234};
  cpu().cr2 = address;
  handle_boot_page_fault(&regs, error_code);
}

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
    unsigned count = 0;
    while (!fake::halts([&] { add_identity_map((count + 8) * GIB, (count + 8) * GIB + 1); })) count++;
    return count;
  }

  table loaders_table{};
};

TEST(IdentityMap, CoversTheImageAndWhatTheLoaderHandedOverAndGrowsOnAFault) {
  for (const unsigned levels : {4, 5}) {
    paged_machine machine(levels);
    const u64 node = address_of(&machine.add_setup_data(SETUP_DATA_PCI_ROM, host::bytes(3 * MIB)));
    fake::image().memory = {17 * MIB, 2 * MIB};
    init_identity_maps(&machine.bp);
    const u64 cmdline = cmdline_address(machine.bp);
    for (const u64 address :
         {16 * MIB, 19 * MIB, address_of(&machine.bp) + 4095, cmdline + 2047, node, node + 3 * MIB})
      EXPECT_TRUE(is_mapped(address)) << levels << " levels, " << std::hex << address;
    EXPECT_FALSE(is_mapped(20 * MIB));

    const u64 far = bit(levels == 5 ? 50 : 40);
    page_fault(far + 3 * MIB, 2);
    EXPECT_THAT((std::array{is_mapped(far), is_mapped(far + 2 * MIB), is_mapped(far + 4 * MIB)}),
                testing::ElementsAre(false, true, false));

    add_identity_map(512 * GIB - 1, 512 * GIB + 1);
    EXPECT_TRUE(is_mapped(512 * GIB - 1) && is_mapped(512 * GIB));
  }
}

TEST(IdentityMap, ExtendsTheTablesOfThe32BitEntryUntilThePoolIsEmpty) {
  paged_machine machine;
  const fake::low_pages block(PAGE_SIZE);
  auto* area = reinterpret_cast<table*>(page_table_area);
  std::fill_n(page_table_area + 6 * PAGE_SIZE, 26 * PAGE_SIZE, 0xa5);
  area[0].entries[0] = address_of(&area[1]) | 7;
  for (u64 i = 0; i < 4; i++) area[1].entries[i] = address_of(&area[2 + i]) | 7;
  area[2].entries[8] = 16 * MIB | 0x183;
  cpu().cr3 = address_of(area);

  init_identity_maps(pointer_to<boot_params>(block.address()));
  EXPECT_EQ(cpu().cr3, address_of(area));
  EXPECT_EQ(leaf_entry(16 * MIB), 16 * MIB | 0x183);
  EXPECT_EQ(machine.directories_left(), 26U);
  EXPECT_EQ(machine.console(), fake::halt_text("Error: kernel_ident_mapping_init() failed\n"));
  EXPECT_EQ(mark_page_not_present(16 * MIB), -12);
  EXPECT_EQ(leaf_entry(16 * MIB), 16 * MIB | 0x183);
}

TEST(IdentityMap, ChangesOnePageOfALargeOne) {
  constexpr u64 PAGE = 65 * MIB;
  for (const unsigned levels : {4, 5}) {
    paged_machine machine(levels);
    init_identity_maps(&machine.bp);
    cpu().on_touch = [](u64 address) { page_fault(address, 0); };
    ASSERT_EQ(mark_page_not_present(PAGE + 5), 0);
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
  cpu().on_cache_flush = [&](u64 page) { entries_at_flush.push_back(leaf_entry(page)); };
  ASSERT_EQ(mark_page_decrypted(16 * MIB + 1), 0);
  ASSERT_EQ(mark_page_encrypted(16 * MIB), 0);
  ASSERT_EQ(mark_page_not_present(16 * MIB), 0);
  EXPECT_THAT(entries_at_flush, testing::ElementsAre(ENCRYPTED | 16 * MIB | 0x163, 16 * MIB | 0x163));
  EXPECT_EQ(leaf_entry(16 * MIB), ENCRYPTED | 16 * MIB | 0x162);
}

TEST(PageFault, AnythingButAMissingPageIsReported) {
  for (const u64 error_code : {1, 4, 8}) {
    const paged_machine machine;
    EXPECT_TRUE(fake::halts([&] { page_fault(0xabcdef123, error_code); }));
    EXPECT_EQ(machine.console(),
              "Unexpected page-fault:\nError Code: 000000000000000" + std::to_string(error_code) +
                  "\nCR2: 0x0000000abcdef123\nRIP relative to _head: 0x0000000000001234\n" +
                  fake::halt_text("Stopping.\n"));
  }
}

TEST(PagingSwitch, BorrowsTheHighestFreeLowMemoryAndGivesItBack) {
  const struct {
    u16 base_kib, ebda_segment;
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
  };
  const host::bytes rubbish = test::noise(0xa0000);
  for (const auto& row : cases) {
    fake::loader machine;
    cpu().add_five_levels();
    cpu().cr3 = 0x1234000;
    host::overwrite(cpu().low_memory, 0, rubbish);
    store(&cpu().low_memory[0x413], row.base_kib);
    store(&cpu().low_memory[0x40e], row.ebda_segment);
    if (row.uefi) machine.bp.efi_info.efi_loader_signature = fourcc("EL64");
    for (const boot_e820_entry& entry : row.e820) machine.add_e820(entry.addr, entry.size, entry.type);
    const host::bytes before = cpu().low_memory;
    u64 place = 0;
    cpu().on_trampoline = [&](u64 copy) { place = copy - PAGE_SIZE; };

    table top;
    configure_paging_levels(&machine.bp, &top);
    EXPECT_EQ(place, row.place);
    EXPECT_TRUE(cpu().low_memory == before);
    EXPECT_EQ(cpu().cr3, address_of(&top));
    EXPECT_EQ(top.entries[0], 0x1234067U);
    EXPECT_EQ(std::count(top.entries, top.entries + 512, 0), 511);
  }
}

TEST(PagingSwitch, WithoutACommandLineGoesToFourLevelsThroughEncryptedEntries) {
  fake::loader machine;
  machine.set_cmdline(nullptr);
  machine.bp.e820_entries = 255;
  cpu().add_five_levels();
  sme_me_mask = ENCRYPTED;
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
