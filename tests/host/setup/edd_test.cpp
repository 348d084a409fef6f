// The disks' EDD records and MBR signatures.
#include <gmock/gmock.h>

#include "tests/fakes/bios.h"

namespace boot {
namespace {

using fake::bios;

std::vector<u32> counted_signatures(const boot_params& bp) {
  std::vector<u32> signatures;
  for (unsigned i = 0; i < bp.edd_mbr_sig_buf_entries; i++)
    signatures.push_back(u32{bp.edd_mbr_sig_buffer[i]});
  return signatures;
}

TEST(Edd, EachDriveGivesWhatItHas) {
  bios machine;
  machine.disks = {{0x80, {.signature = 1, .geometry_cx = 0x23bf}},
                   {0x81, {.extensions = false, .signature = 2, .magic = 0}},
                   {0x82, {.readable = false, .signature = 3, .geometry_cx = {}}},
                   {0x84, {.extensions = false, .signature = 4}},
                   {0x85, {.extensions = false, .signature = 5, .magic = 0}},
                   {0x90, {.signature = 6}}};
  const boot_params bp = machine.run();
  EXPECT_THAT(counted_signatures(bp), testing::ElementsAre(1, 2, 0, 0, 4));
  EXPECT_EQ(bp.edd_mbr_sig_buffer[5], 5U);

  ASSERT_EQ(bp.eddbuf_entries, 2);
  EXPECT_THAT(host::record_bytes(bp.eddbuf[0]).first(10),
              testing::ElementsAre(0x80, 0x30, 7, 0, 0x23, 0x02, 0xfe, 0x3f, 74, 0));
  EXPECT_THAT(host::record_bytes(bp.eddbuf[1]).first(10),
              testing::ElementsAre(0x82, 0x30, 7, 0, 0, 0, 0, 0, 74, 0));
  EXPECT_EQ(bp.eddbuf[1].params.checksum, 0x82);
}

// An older BIOS fills only the start of the parameters, and the rest of each record stays 0; a newer one
// fills only what the buffer takes. One BIOS clears the carry flag for a call that it does not know.
TEST(Edd, ARecordHoldsOnlyWhatItsDriveGave) {
  bios machine;
  machine.disks = {{0x80, {.parameter_bytes = 96, .sector_size = 4096}},
                   {0x81, {.parameter_bytes = 26}},
                   {0x82, {.parameter_bytes = 30}},
                   {0x83, {.extensions = false}}};
  machine.after_call = [](u8 interrupt, const fake::bios_registers& in, fake::bios_registers& out) {
    if (interrupt == 0x13 && in.a.high() == 0x41) out.set_carry(false);
  };
  const boot_params bp = machine.run();
  ASSERT_EQ(bp.eddbuf_entries, 3);
  EXPECT_EQ(bp.eddbuf[0].params.length, 74);
  EXPECT_EQ(bp.eddbuf[0].params.checksum, 0x80);
  EXPECT_EQ(std::string(bp.eddbuf[0].params.host_bus_type, 4), "PCI ");
  for (const unsigned given : {26U, 30U}) {
    const edd_info& info = bp.eddbuf[given == 26 ? 1 : 2];
    EXPECT_EQ(info.params.length, given);
    EXPECT_EQ(info.params.bytes_per_sector, 512);
    EXPECT_THAT(host::record_bytes(info.params).subspan(given), testing::Each(0)) << given;
  }
}

TEST(Edd, SixRecordsButSixteenSignatures) {
  bios machine;
  for (u8 drive = 0x80; drive < 0x90; drive++) machine.disks[drive] = {.signature = drive};
  const boot_params bp = machine.run();
  EXPECT_EQ(bp.eddbuf_entries, 6);
  EXPECT_THAT(bp.padding8, testing::Each(0));
  EXPECT_EQ(bp.edd_mbr_sig_buf_entries, 16);
  EXPECT_EQ(bp.edd_mbr_sig_buffer[15], 0x8fU);
}

TEST(Edd, TheOptionSwitchesPartsOff) {
  const struct {
    const char* line;
    unsigned records, signatures;
  } cases[] = {{"edd=on", 1, 1},   {"edd=offline", 1, 1},   {"edd=", 1, 1},          {"edd=skipmbr", 1, 0},
               {"edd=skip", 1, 0}, {"edd=skipmbrs!", 1, 0}, {"edd=on edd=off", 0, 0}};
  for (auto [line, records, signatures] : cases) {
    SCOPED_TRACE(line);
    bios machine(line);
    machine.disks[0x80] = {};
    const boot_params bp = machine.run();
    EXPECT_EQ(bp.eddbuf_entries, records);
    EXPECT_EQ(bp.edd_mbr_sig_buf_entries, signatures);
    EXPECT_EQ(machine.count_calls(0x13, 0x0201) != 0, signatures != 0);
    EXPECT_EQ(machine.count_calls(0x13) != 0, records != 0);
    EXPECT_EQ(machine.console().empty(), records == 0);
  }
}

// The program ends at linear 0x17d80: the next multiple of 512 is at offset 0x5ac0, and of 4096 at 0x5cc0.
TEST(Edd, ASectorIsReadOnlyIntoAPlaceThatSuitsIt) {
  const struct {
    u16 sector_size, heap_end_ptr;
    u32 stack_pointer;
    bool read;
  } cases[] = {
      {512, 0x5cc0, 0xf000, true},  {512, 0x5cbf, 0xf000, false},  {0, 0x5cc0, 0xf000, true},
      {4096, 0x6cc0, 0xf000, true}, {4096, 0x6cbf, 0xf000, false}, {4096, 0x6cc0, 0x6ec0, false},
      {520, 0xe000, 0xf000, false}, {256, 0xe000, 0xf000, false},  {0x8000, 0x7000, 0xf000, false},
  };
  for (auto [sector_size, heap_end_ptr, stack_pointer, read] : cases) {
    bios machine;
    machine.header.heap_end_ptr = heap_end_ptr;
    machine.stack_pointer = stack_pointer;
    machine.disks[0x80] = {.sector_size = sector_size, .signature = 0x12345678};
    EXPECT_EQ(machine.run().edd_mbr_sig_buffer[0], read ? 0x12345678U : 0)
        << sector_size << " " << heap_end_ptr;
  }
}

TEST(Edd, ADriveThatOnlyClaimsToReadDoesNotInheritTheLastSignature) {
  bios machine;
  machine.disks = {{0x80, {.signature = 1}}, {0x81, {.readable = false}}};
  machine.after_call = [](u8 interrupt, const fake::bios_registers&, fake::bios_registers& out) {
    if (interrupt == 0x13) out.set_carry(false);
  };
  const boot_params bp = machine.run();
  EXPECT_THAT(counted_signatures(bp), testing::ElementsAre(1));
  EXPECT_EQ(bp.eddbuf_entries, 2);
}

}  // namespace
}  // namespace boot
