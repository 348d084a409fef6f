// What the stub learns from the firmware for the kernel: Secure Boot, the seed and the event log.
#include "tests/host/stub/stub.h"

namespace boot::test {
namespace {

SUITE_AT_BOTH_WIDTHS(State);

// The third field of a MokSBStateRT value matters as much as its byte: {1} with 6 gives mode 2,
// while the same {1} with 7 is passed over and leaves mode 3. A two-byte value counts as
// unreadable, which costs SecureBoot its answer (mode 1 and an error) but for SetupMode still ends
// in mode 3. The "enabled" line is expected with mode 3 alone.
TEST_P(State, SecureBootFollowsThreeVariables) {
  const fake::variable off{GLOBAL_VARIABLE, {0}}, set{GLOBAL_VARIABLE, {1}},
      too_long{GLOBAL_VARIABLE, {1, 1}};
  const char* owner = "605dab50-e046-4300-abb6-3dd810dd8b23";
  const std::string enabled = "EFI stub: UEFI Secure Boot is enabled.\n";
  const struct {
    std::map<std::u16string, fake::variable> variables;
    u8 mode;
    std::string printed;
  } cases[] = {
      {{{u"SecureBoot", off}}, 2},
      {{{u"SecureBoot", too_long}}, 1, error_line("Could not determine UEFI Secure Boot status.")},
      {{{u"SecureBoot", set}, {u"SetupMode", set}}, 2},
      {{{u"SecureBoot", set}, {u"SetupMode", too_long}}, 3, enabled},
      {{{u"SecureBoot", set}, {u"MokSBStateRT", {owner, {1}, 6}}}, 2},
      {{{u"SecureBoot", set}, {u"MokSBStateRT", {owner, {1}, 7}}}, 3, enabled},
      {{{u"SecureBoot", set}, {u"MokSBStateRT", {owner, {0}, 6}}}, 3, enabled},
  };
  for (const auto& [variables, mode, printed] : cases) {
    firmware on(GetParam());
    on.variables = variables;
    EXPECT_EQ(handed_over(on, "efi=debug").secure_boot, mode);
    EXPECT_EQ(on.console(), printed);
  }
}

// The generator gives 'r' raw and 'd' by default, the variable holds 'v' and the earlier table 'e'.
struct seeded_machine : firmware {
  // The base and the generator member are both built before this body runs, so it may already use
  // the firmware.
  seeded_machine(unsigned bits, u32 earlier_size) : firmware(bits) {
    set_load_options("nokaslr");
    variables[u"RandomSeed"] = {SEED_TABLE, bytes(16, 'v')};
    // The table is a 32-bit length and then the seed: 64 gives 68 bytes of 'e', of which the first
    // four are overwritten by the length.
    bytes table(4 + earlier_size, 'e');
    store(table.data(), earlier_size);
    install_table(SEED_TABLE, earlier = pool(table));
    // Checks at the moment of release that a seed block was wiped past its length field, as the
    // contents can't be checked later. The earlier table is tested by address first, and other
    // blocks count only if they are ACPI reclaim memory. The hook holds this, so the machine must
    // stay where it was built.
    on_free = [this](u64 address, u64 size) {
      if (address == earlier || allocations.at(address).type == efi_memory_type::acpi_reclaim) {
        EXPECT_THAT(fake::bytes_at(address + 4, size - 4), testing::Each(0));
      }
    };
  }

  fake::random_source generator{*this};
  u64 earlier;
};

// Sources are joined in a fixed order: generator, variable, earlier table, so the first row
// expects 32 + 16 + 64 = 112 bytes. An earlier table counts from 1 to 512 bytes; 0 and 513 are
// left out. The variable counts only if it could also be deleted, hence its absence wherever
// SetVariable fails. When no new table can be made, the earlier one stays installed and a warning
// is printed.
TEST_P(State, TheSeedJoinsWhatCanBeTrustedAndWipesTheRest) {
  const std::string raw(32, 'r'), variable(16, 'v'), earlier(64, 'e');
  const std::string retained = warning_line("Retaining bootloader-supplied seed only");
  const std::string no_seed =
      warning_line("Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable") + retained;
  const struct {
    void (*prepare)(seeded_machine&);
    std::string seed;
    std::string printed;
    u32 earlier_size = 64;
  } cases[] = {
      {[](auto&) {}, raw + variable + earlier},
      {[](auto&) {}, raw + variable + std::string(512, 'e'), "", 512},
      {[](auto&) {}, raw + variable, "", 513},
      {[](auto&) {}, raw + variable + "e", "", 1},
      {[](auto&) {}, raw + variable, "", 0},
      {[](auto& on) { on.generator.has_raw = false; }, std::string(32, 'd') + variable + earlier},
      {[](auto& on) { on.fail("GetRNG", DEVICE_ERROR); }, variable + earlier},
      {[](auto& on) { on.fail("SetVariable", DEVICE_ERROR); }, raw + earlier},
      {[](auto& on) { on.fail("SetVariable", DEVICE_ERROR); }, raw, "", 513},
      {[](auto& on) { on.fail("SetVariable", DEVICE_ERROR), on.fail("GetRNG", DEVICE_ERROR); }, earlier,
       no_seed},
      {[](auto& on) { on.fail("InstallConfigurationTable", DEVICE_ERROR); }, earlier, no_seed},
      {[](auto& on) { on.fail("AllocatePool", DEVICE_ERROR, 3); }, earlier,
       warning_line("Failed to allocate memory for RNG seed.") + retained},
      {[](seeded_machine& on) {  // the variable grows between the probe and the read
         on.generator.draw = [&on](u64 size, bool) {
           on.variables[u"RandomSeed"].data.resize(4000);
           return bytes(size, 'r');
         };
       },
       raw + earlier},
  };
  for (const auto& [prepare, seed, printed, earlier_size] : cases) {
    seeded_machine on(GetParam(), earlier_size);
    prepare(on);
    handed_over(on);
    const u64 table = on.table(SEED_TABLE);
    EXPECT_EQ(fake::bytes_at(table + 4, value_at<u32>(table)), ascii(seed));
    if (table != on.earlier) {
      EXPECT_EQ(on.allocations.at(table).type, efi_memory_type::acpi_reclaim);
    }
    EXPECT_EQ(on.console(), printed);
    // The earlier table is released only once its bytes have been merged. It survives if it is
    // still the installed one or if its size kept it out of the seed.
    EXPECT_EQ(on.allocations.contains(on.earlier),
              table == on.earlier || earlier_size > 512 || earlier_size == 0);
    EXPECT_FALSE(seed.find('v') != std::string::npos && on.variables.contains(u"RandomSeed"));
    // Looks at the whole allocation, not just the stated length, so variable bytes left in unused
    // space would be found: 16 are expected if the variable was used, otherwise none. The length
    // field is scanned too, and no length here contains the byte 'v' (118).
    EXPECT_THAT(fake::bytes_at(table, on.allocations.at(table).size),
                testing::Contains('v').Times(std::ranges::count(seed, 'v')));
  }
}

TEST_P(State, AnOversizedSeedVariableCountsAsAbsent) {
  seeded_machine on(GetParam(), 0);
  // In the UEFI layout, the runtime services pointer follows a 24-byte header and eight word-sized
  // slots, and GetVariable follows a like header and six pointers. With 8-byte words that is
  // offsets 88 and 72.
  const u64 runtime_services = on.read_word(on.system_table + 24 + 8 * on.word);
  on.write_word(runtime_services + 24 + 6 * on.word, on.function("GetVariable", "ppppp", [&](const auto& a) {
    // Adding the generator's 32 bytes to this size wraps to 16 in 32 bits, so a sum taken before
    // the size is rejected would give far too small a block.
    on.write_word(a[3], 0xfffffff0);
    return fake::utf16_at(a[0]) == u"RandomSeed" ? EFI_BUFFER_TOO_SMALL : EFI_NOT_FOUND;
  }));
  handed_over(on);
  // Only the length field and the generator's 32 bytes remain, since the earlier table is empty.
  EXPECT_EQ(on.allocations.at(on.table(SEED_TABLE)).size, 4U + 32);
}

bytes joined(std::initializer_list<bytes> pieces) {
  bytes all;
  for (const bytes& piece : pieces) host::append(all, piece);
  return all;
}

bytes word(u32 value) { return fake::bytes_at(address_of(&value), sizeof value); }

// Its algorithms are 4, with 20-byte digests, and 11, with 32-byte ones.
const bytes SPEC_ID = joined({word(0), word(3), bytes(20), word(37), ascii("Spec ID Event03"), bytes(9),
                              word(2), bytes{4, 0, 20, 0, 11, 0, 32, 0, 0}});

// 72 bytes and the data.
bytes agile_event(u32 data_size, u8 second_algorithm = 4, u32 type = 6) {
  // The digests come in the opposite order to SPEC_ID's list, so their sizes must be looked up by
  // algorithm. The fixed part is 12 + 2 + 32 + 2 + 20 + 4 = 72. A second algorithm of 5 or 9 isn't
  // in that list, which leaves the event's length unknown.
  return joined({word(9), word(type), word(2), bytes{11, 0}, bytes(32, 1), bytes{second_algorithm, 0},
                 bytes(20, 2), word(data_size), bytes(data_size, 3)});
}

// An event with no data is sound with type 6 but not with type 0. An unsound last entry is dropped
// and the first kept. With the misspelt header, the final events aren't measured either.
TEST_P(State, TheEventLogIsCopiedUpToItsLastSoundEntry) {
  const bytes old_event = joined({bytes(28, 1), word(10), bytes(10, 2)});
  bytes misspelt = SPEC_ID;
  // The signature starts at 32, after two words, a 20-byte digest and the size, so 46 is its last
  // character, the '3'.
  misspelt[46] = '2';
  const struct {
    fake::measurer::kind kind;
    u8 format;
    bytes first, last;
    bool last_is_copied;
    u32 final_size;
    bool no_last_entry = false;
    bool single_entry = false;  // the last entry is the first
  } cases[] = {
      {fake::measurer::tpm, 2, SPEC_ID, agile_event(8), true, 72 + 5},
      {fake::measurer::confidential, 2, SPEC_ID, agile_event(0), true, 72 + 1 + 72 + 2},
      {fake::measurer::tpm, 2, SPEC_ID, agile_event(8, 5), false, 72 + 5},
      {fake::measurer::tpm, 2, SPEC_ID, agile_event(0, 4, 0), false, 72 + 5},
      {fake::measurer::tpm, 2, misspelt, agile_event(8), false, 0},
      {fake::measurer::tpm, 1, old_event, old_event, true, 0},
      {fake::measurer::tpm, 2, SPEC_ID, {}, false, 72 + 5, true},
      {fake::measurer::tpm, 2, SPEC_ID, {}, false, 72 + 5, false, true},
      {fake::measurer::tpm, 1, old_event, {}, true, 0, false, true},
  };
  for (const auto& [kind, format, first, last, last_is_copied, final_size, no_last_entry, single_entry] :
       cases) {
    firmware on(GetParam());
    fake::measurer measurer(on, kind);
    const u64 log = on.place(joined({first, last}));
    // The second address is where the last entry starts, not where the log ends, so the stub has
    // to work out that entry's length itself. Zero stands for no last entry.
    measurer.logs[format] = {log, no_last_entry ? 0 : single_entry ? log : log + first.size()};
    // Both tables are present in each row, so the expected size also shows which one was read.
    // Here the second event has unknown algorithm 9, and counting stops after the first: 72 + 5 =
    // 77.
    on.install_table(
        "1e2ed096-30e2-4254-bd89-863bbef82325",
        on.place(joined({bytes(8), word(3), word(0), agile_event(5), agile_event(5, 9), agile_event(5)})));
    // All three events are sound, but the count word of 2 ends the sum after two: 73 + 74 = 147.
    on.install_table(
        "dd4a4648-2de7-4665-964d-21d9ef5fb446",
        on.place(joined({bytes(8), word(2), word(1), agile_event(1), agile_event(2), agile_event(3)})));
    handed_over(on);

    // A log whose only entry is the SPEC_ID header yields no bytes, whereas a single format 1
    // entry is copied. The final size is reported even when nothing is copied.
    const bytes copied = no_last_entry || (single_entry && !last_is_copied) ? bytes{}
                         : last_is_copied                                   ? joined({first, last})
                                                                            : first;
    const u64 table = on.table(EVENT_LOG_TABLE);
    EXPECT_EQ(on.allocations.at(table).type, efi_memory_type::acpi_reclaim);
    // The log starts right after the 9 bytes of sizes and format, and three zero bytes end the
    // block. In the first row that is 9 + (69 + 80) + 3 = 161 bytes.
    EXPECT_EQ(fake::bytes_at(table, on.allocations.at(table).size),
              joined({word(copied.size()), word(final_size), bytes{format}, copied, bytes(3)}));
  }
}

}  // namespace
}  // namespace boot::test
