// The stub's main sequence: what it hands over, and how it ends when the firmware fails.
#include <cstring>
#include <memory>
#include <set>
#include <span>
#include <sstream>

#include "efistub/firmware/services.h"
#include "efistub/memory_map.h"
#include "efistub/print.h"
#include "tests/fakes/platform.h"
#include "tests/host/stub/stub.h"

namespace boot::test {
namespace {

SUITE_AT_BOTH_WIDTHS(Sequence);

TEST_P(Sequence, AFreshBlockHoldsOnlyWhatTheKernelNeeds) {
  firmware on(GetParam());
  const boot_params& bp = handed_over(on, "nokaslr mem_encrypt=on");
  EXPECT_STREQ(pointer_to<char>(cmdline_address(bp)), "nokaslr mem_encrypt=on");
  EXPECT_EQ(on.console(), "");

  boot_params expected{};
  const u64 map = on.table(MEMORY_MAP_TABLE) + 40;
  expected.hdr = {.root_flags = 1,
                  .vid_mode = 0xffff,
                  .type_of_loader = 0x21,
                  .cmd_line_ptr = bp.hdr.cmd_line_ptr,
                  .initrd_addr_max = 0x7fffffff,
                  .xloadflags = 0x80};
  expected.ext_cmd_line_ptr = bp.ext_cmd_line_ptr;
  expected.efi_info = {on.word == 8 ? fourcc("EL64") : fourcc("EL32"),
                       low32(on.system_table),
                       48,
                       1,
                       low32(map),
                       48,
                       high32(on.system_table),
                       high32(map)};
  expected.secure_boot = efi_secureboot_mode_disabled;
  expected.alt_mem_k = 0x8000;
  expected.e820_entries = 1;
  expected.e820_table[0] = {on.map[0].physical_start, 16 * MIB, E820_TYPE_RAM};
  EXPECT_THAT(host::record_bytes(bp), testing::ElementsAreArray(host::record_bytes(expected)));
}

TEST_P(Sequence, ALoadersBlockKeepsWhatTheLoaderPutThere) {
  for (const char* cmdline : {"initrd=file mem_encrypt=off", static_cast<const char*>(nullptr)}) {
    firmware on(GetParam());
    on.set_load_options("initrd=file");
    boot_params* bp = on.loader_block(cmdline);
    bp->secure_boot = efi_secureboot_mode_enabled;
    bp->hdr.ramdisk_image = 0x5000;
    bp->hdr.ramdisk_size = 9;
    EXPECT_EQ(&handed_over(on, bp), bp);
    EXPECT_EQ(std::tuple(bp->secure_boot, ramdisk_range(*bp).end(), +bp->hdr.xloadflags),
              std::tuple(3, 0x5009U, 0));
    EXPECT_EQ(on.count("HandleProtocol"), 0U);
  }
}

TEST_P(Sequence, AWrongSystemTableIsLeftAtOnce) {
  firmware on(GetParam());
  *pointer_to<u8>(on.system_table) ^= 1;
  EXPECT_EQ(on.boot().status, EFI_INVALID_PARAMETER);
  EXPECT_THAT(on.calls, ElementsAre("Exit"));
}

TEST_P(Sequence, EachFatalStepHasItsMessagesAndItsStatus) {
  const std::string closing = error_line("efi_stub_entry() failed!");
  const struct {
    const char* function;
    unsigned skipped;
    efi_status status;
    std::string printed;
  } cases[] = {
      {"HandleProtocol", 0, DEVICE_ERROR, error_line("Failed to get handle for LOADED_IMAGE_PROTOCOL")},
      {"AllocatePages", 0, DEVICE_ERROR, ""},
      {"AllocatePool", 0, EFI_OUT_OF_RESOURCES, ""},
      {"AllocatePool", 1, DEVICE_ERROR, error_line("Failed to parse options") + closing},
      {"GetMemoryMap", 0, EFI_LOAD_ERROR, error_line("Failed to decompress kernel") + closing},
      {"LocateDevicePath", 0, DEVICE_ERROR,
       error_line("Failed to load initrd: 0x8000000000000007") + closing},
      {"InstallConfigurationTable", 0, DEVICE_ERROR, error_line("exit_boot() failed!") + closing},
      {"GetMemoryMap", 5, DEVICE_ERROR, error_line("exit_boot() failed!") + closing},
  };
  for (const auto& [function, skipped, status, printed] : cases) {
    firmware on(GetParam());
    on.fail(function, DEVICE_ERROR, skipped);
    EXPECT_EQ(on.boot().status, status) << function;
    EXPECT_EQ(on.console(), printed);
    EXPECT_EQ(on.table(MEMORY_MAP_TABLE), 0U);
    EXPECT_TRUE(!printed.empty() || on.allocations.empty());
  }
}

TEST_P(Sequence, AnExitThatComesBackHalts) {
  firmware on(GetParam());
  on.fail("AllocatePages", DEVICE_ERROR);
  on.fail("Exit", DEVICE_ERROR);
  EXPECT_EQ(on.boot().kind, outcome::halted);
}

TEST_P(Sequence, LeavingIsTriedTwiceAndTheKernelGetsTheLastMap) {
  for (const unsigned changes : {1, 2}) {
    firmware on(GetParam());
    on.late_map_changes = changes;
    const outcome end = on.boot();
    EXPECT_EQ(on.count("ExitBootServices"), 2U);
    ASSERT_EQ(end.kind, changes == 1 ? outcome::entered_kernel : outcome::halted);
    if (changes == 2) continue;
    EXPECT_EQ(+end.params->efi_info.efi_memmap_size, 2U * 48);
    EXPECT_EQ(+end.params->e820_table[1].type, 4U);
  }

  // Only a changed map is worth a second try.
  firmware on(GetParam());
  on.fail("ExitBootServices", DEVICE_ERROR);
  EXPECT_EQ(on.boot().kind, outcome::halted);
  EXPECT_EQ(on.count("ExitBootServices"), 1U);
}

// The sweep below can only catch what the firmware under it refuses.
TEST_P(Sequence, TheFirmwareRefusesWhatRealFirmwareWould) {
  const auto high = std::make_unique<u64>();
  ASSERT_GT(address_of(high.get()), U32_MAX);
  const struct {
    std::function<void(firmware&)> misuse;
    std::string refusal;
  } cases[] = {
      {[](firmware&) {
         u64 block;
         ASSERT_EQ(allocate_pool(efi_memory_type::loader_data, 8, block), EFI_SUCCESS);
         free_pool(pointer_to(block));
         free_pool(pointer_to(block));
       },
       "a double or foreign free"},
      {[](firmware& on) { free_pool(pointer_to(on.place(bytes(8)))); }, "a double or foreign free"},
      {[](firmware& on) {
         memmap_snapshot* map;
         ASSERT_EQ(fetch_memory_map(map, false), EFI_SUCCESS);
         const u64 key = map->map_key;
         free_pool(map);
         exit_boot_services(on.image_handle, key);
       },
       "ExitBootServices with a stale map key"},
      {[](firmware& on) {
         memmap_snapshot* map;
         ASSERT_EQ(fetch_memory_map(map, false), EFI_SUCCESS);
         ASSERT_EQ(exit_boot_services(on.image_handle, map->map_key), EFI_SUCCESS);
         free_pool(map);
       },
       "FreePool after ExitBootServices"},
      {[&](firmware&) { free_pool(high.get()); },
       GetParam() == 32 ? "FreePool was given an address above 4 GiB" : "a double or foreign free"},
  };
  for (const auto& each : cases) {
    firmware on(GetParam());
    std::string seen = "nothing";
    try {
      on.run([&] { each.misuse(on); });
    } catch (const fake::refused& refused) {
      seen = refused.what();
    }
    EXPECT_EQ(seen, each.refusal);
  }

  // The stub runs only inside a boot or a step, whose ledger sees all that it does.
  const firmware on(GetParam());
  firmware_system_table = on.system_table;
  std::string seen = "nothing";
  try {
    u64 block;
    EXPECT_NE(allocate_pool(efi_memory_type::loader_data, 8, block), EFI_SUCCESS);
  } catch (const fake::refused& refused) {
    seen = refused.what();
  }
  EXPECT_EQ(seen, "a firmware call outside a boot or a step");
}

// How the whole boot below is set up: whether the firmware offers the initrd itself, and the level that the
// command line asks for (all messages, the default, or errors alone), so that the level of each message shows
// as well as its text.
struct setting {
  bool offers_ramdisk;
  int level;
};

// Firmware with every protocol that one boot can use.
struct full_machine : firmware {
  full_machine(unsigned bits, setting how) : firmware(bits) {
    set_load_options(std::string(how.level == LOG_LEVEL_DEBUG ? "efi=debug," : "efi=") +
                     "disable_early_pci_dma video=efifb:auto initrd=a initrd=V:b hugepages=1" +
                     (how.level == LOG_LEVEL_QUIET ? " quiet" : ""));
    set_vendor(u"Apple");
    fake::cpu().add_five_levels();
    fake::cpu().cr3 = 0x5000;
    if (how.offers_ramdisk) loader.emplace(*this, ramdisk);
    own.files[u"a"] = bytes(3000, 'i');
    other.files[u"b"] = bytes(3000, 'i');
    variables = {{u"SecureBoot", {GLOBAL_VARIABLE, {1}}}, {u"RandomSeed", {SEED_TABLE, bytes(16, 's')}}};
    const u64 log = place(bytes(32));
    tpm.logs[1] = {log, log};
    add_islands(*this, 140);
    late_map_changes = 1;
  }

  // Nothing that the kernel gets has been freed, and nothing else is left, but for room that was not needed.
  void expect_sound_hand_off(const outcome& end, const std::string& failed_call) const {
    const boot_params& bp = *end.params;
    EXPECT_EQ(ramdisk_of(bp), ramdisk);
    EXPECT_EQ(bp.e820_entries + nodes_of(bp, 1).at(0).size() / 20, map.size());
    EXPECT_THAT(nodes_of(bp, 5), testing::Each(ascii("properties")));

    // The memory type tells the kernel what it may reuse, and when.
    using enum efi_memory_type;
    std::map<u64, efi_memory_type> handed{{address_of(&bp), loader_data},
                                          {cmdline_address(bp), loader_data},
                                          {end.entry, loader_code},
                                          {ramdisk_range(bp).start, loader_data}};
    for (const setup_data& node : setup_data_chain(bp)) handed.emplace(address_of(&node), loader_data);
    for (const auto& [guid, type] : {std::pair{MEMORY_MAP_TABLE, acpi_reclaim},
                                     {INITRD_TABLE, loader_data},
                                     {SEED_TABLE, acpi_reclaim},
                                     {EVENT_LOG_TABLE, acpi_reclaim}})
      if (table(guid) != 0) handed.emplace(table(guid), type);
    if (word == 8) handed.emplace(fake::cpu().cr3 - PAGE_SIZE, loader_data);
    for (const auto& [address, type] : handed) {
      EXPECT_TRUE(allocations.contains(address)) << host::hex(address);
      EXPECT_EQ(type_of(address), type) << host::hex(address);
    }
    EXPECT_EQ(allocations.size(), handed.size() + (failed_call.starts_with("Free") ? 1 : 0));
  }

  const bytes ramdisk = bytes(6000, 'i');
  std::optional<fake::ramdisk_source> loader;
  fake::volume own{*this}, other{*this, 'V'};
  fake::path_parser parser{*this};
  fake::random_source generator{*this};
  fake::measurer tpm{*this, fake::measurer::tpm};
  fake::graphics_device screen{*this, {{640, 480, 1}, {800, 600, 1}}, 0xc0000000};
  fake::uga_display old_screen{*this, 640, 480, false};
  fake::pci_device bridge{*this, 0, 1, 0x0604}, card{*this, 1, 0, 0x0200, bytes(512, 'r')};
  fake::property_store properties{*this, ascii("properties")};
  fake::memory_protection attributes{*this};
  fake::acceptance_protocol acceptance{*this};
};

// The lines of a text that a printer at this level shows: a leveled line only when its level is below it.
std::string shown_at(int level, const std::string& text) {
  const std::pair<const char*, int> levels[] = {
      {"EFI stub: ERROR: ", 3}, {"EFI stub: WARNING: ", 4}, {"EFI stub: DEBUG: ", 7}, {"EFI stub: ", 6}};
  std::string kept;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const auto* marked =
        std::ranges::find_if(levels, [&](const auto& each) { return line.starts_with(each.first); });
    if (marked == std::end(levels) || marked->second < level) kept += line + "\n";
  }
  return kept;
}

// The text without these whole lines.
std::string without_lines(std::string text, const std::string& lines) {
  std::istringstream each(lines);
  for (std::string line; std::getline(each, line);) {
    const size_t at = text.find(line + "\n");
    if (at != std::string::npos) text.erase(at, line.size() + 1);
  }
  return text;
}

// Everything that the whole boot prints, at the level that its options leave.
std::string whole_boot_console(setting how) {
  const bool offers_ramdisk = how.offers_ramdisk;
  return shown_at(
      how.level,
      std::string("EFI stub: hugepages= detected on the kernel command line - disabling physical KASLR\n") +
          (offers_ramdisk ? "EFI stub: Loaded initrd from QUELT_EFI_INITRD_MEDIA_GUID device path\n"
                          : "EFI stub: Loaded initrd from command line option\n") +
          "EFI stub: Measured initrd data into PCR 9\nEFI stub: UEFI Secure Boot is enabled.\n");
}

// What the whole boot wrote to the console, each piece with the place of its call.
std::vector<std::pair<size_t, std::string>> console_pieces(const firmware& on) {
  std::vector<std::pair<size_t, std::string>> pieces;
  for (size_t i = 0; i < on.calls.size(); i++) {
    if (on.calls[i] != "OutputString") continue;
    const std::u16string& written = on.console_writes.at(pieces.size());
    std::string text(written.begin(), written.end());
    std::erase(text, '\r');
    pieces.emplace_back(i, text);
  }
  return pieces;
}

// Which initrd source the machine offers, for the calls that only one of them makes.
enum class source { either, files, ramdisk };

// What a failure of the nth call of that name prints; a boot goes on to tell the rest of what the whole boot
// tells, but for what its row leaves unsaid. A call without a row prints nothing of its own.
// The 32-bit firmware has no paging switch to prepare.
struct alarm_row {
  const char* call;
  int nth64, nth32;  // -1: no such call
  std::string printed;
  source from = source::either;
  std::string unsaid = {};  // what the whole boot would have told after this call
};

std::vector<alarm_row> sequence_alarm_rows() {
  static const std::string closing = error_line("efi_stub_entry() failed!");
  static const std::string unpacking = error_line("Failed to decompress kernel") + closing;
  static const std::string leaving = error_line("exit_boot() failed!") + closing;
  static const std::string read_only = warning_line("Failed to set EFI_MEMORY_RO attribute");
  static const std::string executable = warning_line("Failed to clear EFI_MEMORY_XP attribute");
  static const std::string options_unmeasured =
      warning_line("Failed to measure data for event 1: 0x8000000000000007");
  static const std::string no_initrd = error_line("Failed to load initrd: 0x8000000000000007") + closing;
  static const std::string no_handles = error_line("Failed to allocate memory for 'pci_handle'");
  static const std::string unlocated = error_line("Failed to locate PCI I/O handles'");
  return {
      {"HandleProtocol", 0, 0, error_line("Failed to get handle for LOADED_IMAGE_PROTOCOL")},
      {"AllocatePages", 0, 0, ""},
      {"AllocatePool", 0, 0, options_unmeasured},
      {"HashLogExtendEvent", 0, 0, options_unmeasured},
      {"AllocatePool", 1, 1, ""},
      {"LocateProtocol", 1, 1, ""},
      {"AllocatePages", 1, -1, error_line("efi_setup_5level_paging() failed!") + closing},
      {"SetMemoryAttributes", 0, -1, read_only},
      {"ClearMemoryAttributes", 0, -1, executable},
      {"AllocatePool", 2, 2, error_line("Failed to parse options") + closing},
      {"GetRNG", 0, 0, ""},
      {"GetMemoryMap", 0, 0, unpacking},
      {"AllocatePool", 3, 3, unpacking},
      {"GetMemoryMap", 1, 1, unpacking},
      {"AllocatePages", 2, 1, unpacking},
      {"SetMemoryAttributes", 1, 0, read_only + unpacking},
      {"ClearMemoryAttributes", 1, 0, executable + unpacking},

      // What the kernel is told of the firmware and its devices; none of it stops the boot.
      {"GetVariable", 0, 0, error_line("Could not determine UEFI Secure Boot status."), source::either,
       "EFI stub: UEFI Secure Boot is enabled.\n"},
      {"AllocatePool", 6, 6, warning_line("Failed to allocate memory for RNG seed.")},
      {"InstallConfigurationTable", 1, 1,
       warning_line("Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable")},
      {"AllocatePool", 7, 7, error_line("Unable to allocate memory for event log")},
      {"SetMode", 0, 0, error_line("Failed to set requested mode")},
      {"AllocatePool", 9, 9, no_handles},
      {"AllocatePool", 10, 10, error_line("Failed to allocate memory for 'rom'")},
      {"Pci.Read", 0, 0, error_line("Failed to read rom->vendor")},
      {"Pci.Read", 1, 1, error_line("Failed to read rom->devid")},
      {"AllocatePool", 11, 11, error_line("Failed to allocate memory for 'properties'")},
      {"AllowUnacceptedMemory", 0, 0, error_line("Memory acceptance protocol failed")},

      // Leaving the firmware, with the bridges' bus mastering switched off first.
      {"GetMemoryMap", 2, 2, leaving},
      {"AllocatePool", 12, 12, leaving},
      {"GetMemoryMap", 3, 3, leaving},
      {"AllocatePool", 13, 13, leaving},
      {"LocateHandle", 4, 4, unlocated},
      {"AllocatePool", 14, 14, no_handles},
      {"LocateHandle", 5, 5, unlocated},
      {"Pci.Write", 0, 0, error_line("Failed to disable PCI busmastering")},
      {"GetMemoryMap", 4, 4, leaving},
      {"AllocatePool", 15, 15, leaving},
      {"InstallConfigurationTable", 3, 3, leaving},
      {"GetMemoryMap", 5, 5, leaving},
      {"ExitBootServices", 0, 0, ""},
      {"GetMemoryMap", 6, 6, ""},
      {"ExitBootServices", 1, 1, ""},
  };
}

// The initrd: the load-file source is asked first, then the files that the options name.
std::vector<alarm_row> initrd_alarm_rows() {
  static const std::string closing = error_line("efi_stub_entry() failed!");
  static const std::string no_initrd = error_line("Failed to load initrd: 0x8000000000000007") + closing;
  static const std::string unread_initrd = error_line("Failed to load initrd: 0x8000000000000001") + closing;
  static const std::string missing_initrd = error_line("Failed to load initrd: 0x800000000000000e") + closing;
  static const std::string initrd_unmeasured =
      warning_line("Failed to measure data for event 0: 0x8000000000000007");
  static const std::string measured = "EFI stub: Measured initrd data into PCR 9\n";
  return {
      {"LocateDevicePath", 0, 0, no_initrd},
      {"HandleProtocol", 1, 1, no_initrd, source::ramdisk},
      {"LoadFile", 0, 0, unread_initrd, source::ramdisk},
      {"AllocatePages", 3, 2, no_initrd, source::ramdisk},
      {"LoadFile", 1, 1, unread_initrd, source::ramdisk},
      {"HandleProtocol", 1, 1, error_line("Failed to handle fs_proto") + no_initrd, source::files},
      {"OpenVolume", 0, 0, error_line("Failed to open volume") + no_initrd, source::files},
      {"Open", 0, 0, error_line("Failed to open file: a") + no_initrd, source::files},
      {"GetInfo", 0, 0, error_line("Failed to get file info") + no_initrd, source::files},
      {"AllocatePages", 3, 2, error_line("Failed to allocate memory for files") + no_initrd, source::files},
      {"Read", 0, 0, error_line("Failed to read file") + no_initrd, source::files},
      // A path that is not understood leaves the name to be looked for on the image's own volume.
      {"ConvertTextToDevicePath", 1, 1, error_line("Failed to open file: V:b") + missing_initrd,
       source::files},
      {"LocateDevicePath", 2, 2, error_line("Failed to open file: V:b") + missing_initrd, source::files},
      {"HandleProtocol", 2, 2, error_line("Failed to open file: V:b") + missing_initrd, source::files},
      {"OpenVolume", 1, 1, error_line("Failed to open volume") + no_initrd, source::files},
      {"Open", 1, 1, error_line("Failed to open file: b") + no_initrd, source::files},
      {"GetInfo", 1, 1, error_line("Failed to get file info") + no_initrd, source::files},
      {"AllocatePages", 4, 3, error_line("Failed to allocate memory for files") + no_initrd, source::files},
      {"Read", 1, 1, error_line("Failed to read file") + no_initrd, source::files},
      // Without a measuring protocol the initrd is not measured, and nothing is said.
      {"LocateProtocol", 4, 4, "", source::files, measured},
      {"LocateProtocol", 3, 3, "", source::ramdisk, measured},
      {"AllocatePool", 4, 4, initrd_unmeasured, source::either, measured},
      {"HashLogExtendEvent", 1, 1, initrd_unmeasured, source::either, measured},
      {"AllocatePool", 5, 5, no_initrd},
      {"InstallConfigurationTable", 0, 0, no_initrd},

  };
}

const std::vector<alarm_row>& alarm_rows() {
  static const std::vector<alarm_row> rows = [] {
    std::vector<alarm_row> all = sequence_alarm_rows();
    std::ranges::copy(initrd_alarm_rows(), std::back_inserter(all));
    return all;
  }();
  return rows;
}

bool applies(const alarm_row& row, bool offers_ramdisk) {
  return row.from == source::either || (row.from == source::ramdisk) == offers_ramdisk;
}

// Where the nth call of that name was made.
size_t position_of(const std::vector<std::string>& calls, const std::string& call, int nth) {
  for (size_t i = 0; i < calls.size(); i++)
    if (calls[i] == call && nth-- == 0) return i;
  return calls.size();
}

void expect_sound_end(unsigned bits, setting how, size_t failing, const firmware& whole) {
  const std::vector<std::string>& calls = whole.calls;
  full_machine on(bits, how);
  on.failing_calls[failing] = DEVICE_ERROR;
  const outcome end = on.boot();
  const std::string& call = calls[failing];
  SCOPED_TRACE(call + ", call " + std::to_string(failing) + "\n" + on.console());

  const size_t first_attempt = std::ranges::find(calls, "ExitBootServices") - calls.begin();
  EXPECT_EQ(end.kind == outcome::halted, failing >= first_attempt);
  EXPECT_EQ(on.own.open_handles + on.other.open_handles, call == "Close" ? 1U : 0U);
  if (end.kind == outcome::entered_kernel) on.expect_sound_hand_off(end, call);
  const auto nth = static_cast<int>(std::count(calls.begin(), calls.begin() + failing, call));

  // The options hold once they are parsed, from the copy in the third pool block; what fails before that is
  // told at the default level.
  const int level = failing <= position_of(calls, "AllocatePool", 2) ? LOG_LEVEL_DEFAULT : how.level;
  std::string before, printed, after, unsaid;
  for (const alarm_row& row : alarm_rows())
    if (row.call == call && (bits == 64 ? row.nth64 : row.nth32) == nth && applies(row, how.offers_ramdisk))
      printed = shown_at(level, row.printed), unsaid = row.unsaid;
  // A console that refuses a piece of text loses just that piece.
  for (const auto& [at, text] : console_pieces(whole))
    if (at != failing) (at < failing ? before : after) += text;
  EXPECT_EQ(on.console(),
            before + printed + (end.kind == outcome::entered_kernel ? without_lines(after, unsaid) : ""));
  if (end.kind != outcome::exited) return;

  // The second volume is out of reach when its path is not understood, and so its file is not found.
  const std::set<std::string> load_errors{"GetMemoryMap", "LoadFile"};
  const std::set<std::string> path_errors{"ConvertTextToDevicePath", "LocateDevicePath", "HandleProtocol"};
  EXPECT_TRUE(end.status == DEVICE_ERROR || (end.status == EFI_LOAD_ERROR && load_errors.contains(call)) ||
              (end.status == EFI_NOT_FOUND && path_errors.contains(call)) ||
              (end.status == EFI_OUT_OF_RESOURCES && call == "AllocatePool" && on.console().empty()))
      << host::hex(end.status);
}

// The whole boot, and then each of its calls failing in turn.
void expect_every_failure_sound(unsigned bits, setting how) {
  full_machine whole(bits, how);
  const outcome end = whole.boot();
  ASSERT_EQ(end.kind, outcome::entered_kernel) << whole.console();
  whole.expect_sound_hand_off(end, "");
  EXPECT_EQ(whole.console(), whole_boot_console(how));
  EXPECT_EQ(whole.count("AllowUnacceptedMemory"), 1U);
  const std::vector<std::string>& calls = whole.calls;
  for (const alarm_row& row : alarm_rows()) {
    if (!applies(row, how.offers_ramdisk)) continue;
    const int nth = bits == 64 ? row.nth64 : row.nth32;
    EXPECT_GT(std::ranges::count(calls, row.call), nth) << row.call << " " << nth;
  }
  for (size_t i = 0; i < calls.size() && !testing::Test::HasFailure(); i++)
    expect_sound_end(bits, how, i, whole);
}

TEST_P(Sequence, AnyFirmwareCallMayFail) {
  for (const bool offers_ramdisk : {false, true})
    for (const int level : {LOG_LEVEL_DEBUG, LOG_LEVEL_DEFAULT, LOG_LEVEL_QUIET})
      expect_every_failure_sound(GetParam(), {offers_ramdisk, level});
}

// The blocks that a boot keeps, by the step at which it ends: the kernel would be handed what the steps
// before had made for it, and a failing step keeps only what its failure path leaves, whichever firmware call
// fails.
struct ending_row {
  const char* step;
  const char* call;  // fails with DEVICE_ERROR, unless `prepare` ends the boot
  int nth64, nth32;  // -1: no such call
  decltype(outcome::kind) kind;
  efi_status status;
  std::vector<std::string> kept;
  void (*prepare)(firmware&) = nullptr;
};

std::vector<std::string> plus(std::vector<std::string> first, const std::vector<std::string>& more) {
  first.insert(first.end(), more.begin(), more.end());
  return first;
}

// Reports SEV-SNP with a feature that the stub does not know.
void ask_for_an_unknown_snp_feature(firmware&) {
  fake::cpu().cpuid[{0x80000000, 0}].eax = 0x8000001f;
  fake::cpu().cpuid[{0x8000001f, 0}].eax = bit(1);
  fake::cpu().msrs[fake::SEV_STATUS_MSR] = bit(2) | bit(3);
}

TEST_P(Sequence, EachEndingKeepsWhatTheStepsBeforeItMade) {
  const std::vector<std::string> block{"the block", "the command line"};
  const std::vector<std::string> options = plus(block, {"the paging trampoline"});
  const std::vector<std::string> kernel = plus(options, {"the kernel's region"});
  const std::vector<std::string> gathered =
      plus(kernel, {"the RAM disk", "the initrd table", "the seed table", "the event-log table",
                    "a setup_data node", "a setup_data node"});
  constexpr auto exited = outcome::exited, halted = outcome::halted;
  const ending_row rows[] = {
      {"a wrong system table",
       nullptr,
       0,
       0,
       exited,
       EFI_INVALID_PARAMETER,
       {},
       [](firmware& on) { *pointer_to<u8>(on.system_table) ^= 1; }},
      {"no loaded image", "HandleProtocol", 0, 0, exited, DEVICE_ERROR, {}},
      {"no page for the block", "AllocatePages", 0, 0, exited, DEVICE_ERROR, {}},
      {"no command line, so the page is given back", "AllocatePool", 1, 1, exited, EFI_OUT_OF_RESOURCES, {}},
      {"an unknown SEV-SNP feature", nullptr, 0, 0, exited, EFI_UNSUPPORTED, block,
       ask_for_an_unknown_snp_feature},
      {"no paging trampoline", "AllocatePages", 1, -1, exited, DEVICE_ERROR, block},
      {"no copy of the options", "AllocatePool", 2, 2, exited, DEVICE_ERROR, options},
      {"no map to place the kernel in", "GetMemoryMap", 0, 0, exited, EFI_LOAD_ERROR, options},
      {"a damaged payload, so its region is given back", nullptr, 0, 0, exited, EFI_LOAD_ERROR, options,
       [](firmware&) { fake::image().packed_payload[0] = 0; }},
      {"a kernel that is not an ELF file halts in the unpacker", nullptr, 0, 0, halted, 0, kernel,
       [](firmware&) { fake::image().set_payload(bytes(64)); }},
      {"the kernel's text made read-only", "SetMemoryAttributes", 1, 0, exited, DEVICE_ERROR, kernel},
      {"no initrd", "LocateDevicePath", 0, 0, exited, DEVICE_ERROR, kernel},
      {"no record for the initrd, so its pages are given back", "AllocatePool", 5, 5, exited, DEVICE_ERROR,
       kernel},
      {"no memory-map table", "InstallConfigurationTable", 3, 3, exited, DEVICE_ERROR,
       plus(gathered, {"the unused e820 room"})},
      {"the exit refused", "ExitBootServices", 0, 0, halted, 0,
       plus(gathered, {"the unused e820 room", "the memory-map table"})},
      {"the jump", nullptr, 0, 0, outcome::entered_kernel, EFI_SUCCESS,
       plus(gathered, {"the memory-map table", "a setup_data node"})},
  };
  // A loader's block and command line are not the stub's to keep, and it offers the RAM disk itself. The
  // calls of the rows are counted on the PE road.
  for (const bool handover : {false, true}) {
    for (const ending_row& row : rows) {
      const int nth = GetParam() == 64 ? row.nth64 : row.nth32;
      if (nth < 0 || (handover && row.call != nullptr)) continue;
      full_machine on(GetParam(), {.offers_ramdisk = handover, .level = LOG_LEVEL_DEFAULT});
      if (row.call != nullptr) on.fail(row.call, DEVICE_ERROR, nth);
      if (row.prepare != nullptr) row.prepare(on);
      const outcome end = on.boot(handover ? on.loader_block(nullptr) : nullptr);
      EXPECT_EQ(std::tuple(end.kind, end.status), std::tuple(row.kind, row.status)) << row.step;
      std::vector<std::string> kept = row.kept;
      if (GetParam() == 32) std::erase(kept, "the paging trampoline");
      if (handover)
        std::erase_if(kept, [](const std::string& what) {
          return what.starts_with("the block") || what == "the command line";
        });
      EXPECT_THAT(on.ledger_kept, testing::UnorderedElementsAreArray(kept))
          << row.step << (handover ? ", handed over" : "");
    }
  }
}

// The roads into the stub that a host test can drive: the PE entry and the handover entry with a loader's
// block, on 64-bit firmware and, as the .compat and the 32-bit handover entries reach it, on 32-bit firmware.
enum road : unsigned { PE64 = 1, PE32 = 2, HANDOVER64 = 4, HANDOVER32 = 8 };
constexpr unsigned ALL = 15, PE = PE64 | PE32, HANDOVER = HANDOVER64 | HANDOVER32, W64 = PE64 | HANDOVER64;

// One line of a trace, where '*' stands for any text. A row with `until` may come anywhere from its place in
// the table up to the row whose pattern that is, for an order that is left free.
struct trace_row {
  const char* pattern;
  unsigned roads = ALL;
  const char* until = nullptr;
};

bool glob_matches(const char* pattern, const char* text) {
  if (*pattern == '*')
    return glob_matches(pattern + 1, text) || (*text != 0 && glob_matches(pattern, text + 1));
  return *pattern == *text && (*text == 0 || glob_matches(pattern + 1, text + 1));
}

// Matches the whole trace against the rows, trying every way that the floating rows can fit in.
class trace_matcher {
 public:
  trace_matcher(std::vector<trace_row> rows, const std::vector<std::string>& trace)
      : rows_(std::move(rows)), trace_(trace) {}

  // Empty when the trace follows the rows; else where it leaves them.
  std::string mismatch() {
    if (match(0, 0, {})) return "";
    std::string text = "the trace leaves the table at its entry " + std::to_string(furthest_) +
                       ", where one of these was expected:\n";
    for (const std::string& each : expected_at_furthest_) text += "  " + each + "\n";
    text += "The trace:\n";
    for (size_t i = 0; i < trace_.size(); i++)
      text += (i == furthest_ ? "> " : "  ") + std::to_string(i) + " " + trace_[i] + "\n";
    return text;
  }

 private:
  bool is(size_t row, const std::string& line) const {
    return glob_matches(rows_[row].pattern, line.c_str());
  }

  bool match(size_t row, size_t at, std::vector<size_t> floating) {
    while (row < rows_.size() && rows_[row].until != nullptr) floating.push_back(row++);
    if (!tried_.emplace(row, at, floating).second) return false;

    std::vector<std::string> expected;
    bool row_is_free = row < rows_.size();
    for (const size_t each : floating) {
      expected.emplace_back(std::string(rows_[each].pattern) + " (free until " + rows_[each].until + ")");
      if (row < rows_.size() && std::strcmp(rows_[each].until, rows_[row].pattern) == 0) row_is_free = false;
    }
    if (row_is_free) expected.emplace_back(rows_[row].pattern);
    if (at >= furthest_) {
      if (at > furthest_) expected_at_furthest_.clear();
      furthest_ = at;
      for (const std::string& each : expected) expected_at_furthest_.insert(each);
    }
    if (at == trace_.size()) return row == rows_.size() && floating.empty();
    if (row_is_free && is(row, trace_[at]) && match(row + 1, at + 1, floating)) return true;
    for (size_t i = 0; i < floating.size(); i++) {
      if (!is(floating[i], trace_[at])) continue;
      std::vector<size_t> rest = floating;
      rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(i));
      if (match(row, at + 1, rest)) return true;
    }
    return false;
  }

  const std::vector<trace_row> rows_;
  const std::vector<std::string>& trace_;
  std::set<std::tuple<size_t, size_t, std::vector<size_t>>> tried_;
  size_t furthest_ = 0;
  std::set<std::string> expected_at_furthest_;
};

// A whole boot on the machine with every protocol, with "efi=debug" so that the informational texts show, a
// seed table of an earlier stage and memory yet to be accepted. The roads without a loader read the initrd
// from two files; the loader offers it through its device path.
const trace_row WHOLE_BOOT[] = {
    // The block and the command line, made of the load options once they are measured.
    {"HandleProtocol loaded-image", PE},
    {"AllocatePages below 0xffffffffffffffff loader_data 1", PE64},
    {"AllocatePages below 0xffffffff loader_data 1", PE32},
    {"LocateProtocol tcg2", PE},
    {"AllocatePool loader_data 52", PE},
    {"HashLogExtendEvent LOADED_IMAGE::LoadOptions", PE},
    {"FreePool loader_data 52", PE},
    {"AllocatePool loader_data 81", PE},
    // The memory protection, the paging switch's trampoline and the stub's own options.
    {"LocateProtocol memory-attribute"},
    {"AllocatePages below 0xffffffff loader_data 2", W64},
    {"SetMemoryAttributes 0x20000 loader_data", W64},
    {"ClearMemoryAttributes 0x4000 loader_data", W64},
    {"AllocatePool loader_data 81", PE},
    {"FreePool loader_data 81", PE},
    {"AllocatePool loader_data 49", HANDOVER},
    {"FreePool loader_data 49", HANDOVER},
    // The kernel: a seed, a slot in a private copy of the map, and its text made executable once unpacked.
    {"LocateProtocol rng"},
    {"GetRNG default 8"},
    {"print EFI stub: hugepages= detected on the kernel command line - disabling physical KASLR", PE},
    {"GetMemoryMap sizes"},
    {"AllocatePool loader_data *"},
    {"GetMemoryMap into loader_data"},
    {"AllocatePages at loader_code *"},
    {"FreePool loader_data *"},
    {"SetMemoryAttributes 0x20000 loader_code"},
    {"ClearMemoryAttributes 0x4000 loader_code"},
    // The initrd: the loader's device path first, then the files that the options name.
    {"LocateDevicePath load-file2"},
    {"HandleProtocol load-file2", HANDOVER},
    {"LoadFile sizes", HANDOVER},
    {"AllocatePages below 0xffffffffffffffff loader_data 2", HANDOVER64},
    {"AllocatePages below 0xffffffff loader_data 2", HANDOVER32},
    {"LoadFile into", HANDOVER},
    {"print EFI stub: Loaded initrd from QUELT_EFI_INITRD_MEDIA_GUID device path", HANDOVER},
    {"LocateProtocol text-to-path", PE},
    {"ConvertTextToDevicePath a", PE},
    {"FreePool boot_services_data *", PE, "ExitBootServices"},
    {"LocateDevicePath file-system", PE},
    {"HandleProtocol file-system", PE},
    {"OpenVolume own", PE},
    {"Open a", PE},
    {"GetInfo a", PE},
    {"AllocatePages below 0x7fffffff loader_data 1", PE},
    {"Read a", PE},
    {"Close a", PE, "ConvertTextToDevicePath V:b"},
    {"Close own root", PE},
    {"ConvertTextToDevicePath V:b", PE},
    {"LocateDevicePath file-system", PE},
    {"HandleProtocol file-system", PE},
    {"OpenVolume V:", PE},
    {"FreePool boot_services_data *", PE, "ExitBootServices"},
    {"Open b", PE},
    {"GetInfo b", PE},
    {"AllocatePages below 0x7fffffff loader_data 2", PE},
    {"FreePages loader_data 1", PE},
    {"Read b", PE},
    {"Close b", PE, "print EFI stub: Loaded initrd from command line option"},
    {"Close V: root", PE},
    {"print EFI stub: Loaded initrd from command line option", PE},
    {"LocateProtocol tcg2"},
    {"AllocatePool loader_data 39"},
    {"HashLogExtendEvent Quelt initrd"},
    {"FreePool loader_data 39"},
    {"print EFI stub: Measured initrd data into PCR 9"},
    {"AllocatePool loader_data 16"},
    {"InstallConfigurationTable initrd loader_data"},
    // Secure Boot, then the seed, then the event log.
    {"GetVariable SecureBoot"},
    {"GetVariable SetupMode"},
    {"GetVariable MokSBStateRT"},
    {"print EFI stub: UEFI Secure Boot is enabled."},
    {"LocateProtocol rng"},
    {"GetVariable RandomSeed sizes"},
    {"AllocatePool acpi_reclaim 60"},
    {"GetRNG raw 32"},
    {"GetVariable RandomSeed"},
    {"SetVariable RandomSeed"},
    {"InstallConfigurationTable seed acpi_reclaim"},
    {"FreePool boot_services_data 12"},
    {"LocateProtocol tcg2"},
    {"GetEventLog 2"},
    {"GetEventLog 1"},
    {"AllocatePool acpi_reclaim 44"},
    {"InstallConfigurationTable event-log acpi_reclaim"},
    // The screen, in the best of two modes.
    {"LocateHandle gop sizes"},
    {"AllocatePool loader_data *"},
    {"LocateHandle gop"},
    {"HandleProtocol gop"},
    {"HandleProtocol console-out"},
    {"QueryMode 1"},
    {"FreePool boot_services_data 36"},
    {"SetMode 1"},
    {"FreePool loader_data *"},
    // The option ROM of the second device, and the properties.
    {"LocateHandle pci-io sizes"},
    {"AllocatePool loader_data *"},
    {"LocateHandle pci-io"},
    {"HandleProtocol pci-io"},
    {"HandleProtocol pci-io"},
    {"AllocatePool loader_data 576"},
    {"Pci.Read 0x0"},
    {"Pci.Read 0x2"},
    {"GetLocation"},
    {"FreePool loader_data *"},
    {"LocateProtocol properties"},
    {"GetAll sizes"},
    {"AllocatePool loader_data 26"},
    {"GetAll into"},
    {"LocateProtocol acceptance"},
    {"AllowUnacceptedMemory"},
    // Room for the e820 entries beyond the table, sized on a map of 142 descriptors, and the unaccepted
    // memory.
    {"GetMemoryMap sizes"},
    {"AllocatePool loader_data *"},
    {"GetMemoryMap into loader_data"},
    {"AllocatePool loader_data 936"},
    {"AllocatePool acpi_reclaim 32"},
    {"InstallConfigurationTable unaccepted acpi_reclaim"},
    {"FreePool loader_data *"},
    // The card behind the bridge is disconnected, and then the bridge stops mastering the bus.
    {"LocateHandle pci-io sizes"},
    {"AllocatePool loader_data *"},
    {"LocateHandle pci-io"},
    {"HandleProtocol pci-io"},
    {"GetLocation"},
    {"HandleProtocol pci-io"},
    {"GetLocation"},
    {"Pci.Read 0xa"},
    {"DisconnectController"},
    {"HandleProtocol pci-io"},
    {"Pci.Read 0xa"},
    {"Pci.Read 0x4"},
    {"Pci.Write 0x4"},
    {"HandleProtocol pci-io"},
    {"Pci.Read 0xa"},
    {"FreePool loader_data *"},
    // The map that the kernel is left, installed before it is read; the map changes once under the exit.
    {"GetMemoryMap sizes"},
    {"AllocatePool acpi_reclaim *"},
    {"InstallConfigurationTable memory-map acpi_reclaim"},
    {"GetMemoryMap into acpi_reclaim"},
    {"ExitBootServices"},
    {"GetMemoryMap into acpi_reclaim"},
    {"ExitBootServices"},
    {"switch paging depth", W64},
    {"enter kernel"},
};

TEST_P(Sequence, AWholeBootKeepsTheOrderOfItsSteps) {
  for (const bool handover : {false, true}) {
    full_machine on(GetParam(), {.offers_ramdisk = handover, .level = LOG_LEVEL_DEBUG});
    bytes earlier_seed(12, 'e');
    store<u32>(earlier_seed.data(), 8);
    on.install_table(SEED_TABLE, on.pool(earlier_seed));
    on.map.push_back(memory(15, 9 * GIB, 4 * MIB));
    const unsigned here = GetParam() == 64 ? (handover ? HANDOVER64 : PE64) : (handover ? HANDOVER32 : PE32);
    on.boot(handover ? on.loader_block("efi=debug,disable_early_pci_dma video=efifb:auto") : nullptr);
    std::vector<trace_row> rows;
    std::ranges::copy_if(WHOLE_BOOT, std::back_inserter(rows),
                         [&](const trace_row& row) { return (row.roads & here) != 0; });
    const std::string mismatch = trace_matcher(rows, on.trace).mismatch();
    EXPECT_TRUE(mismatch.empty()) << (handover ? "handover: " : "PE: ") << mismatch;
  }
}

// The other answers that firmware may give on the PE road: a confidential guest's measurement protocol, a
// generator without the raw algorithm, the DXE services in place of the attribute protocol, a list of the
// modes and a key that is pressed, no PCI devices and no RAM disk of a loader.
struct other_machine : firmware {
  explicit other_machine(unsigned bits) : firmware(bits) {
    set_load_options("efi=debug video=efifb:list initrd=a");
    own.files[u"a"] = bytes(100, 'i');
    variables = {{u"SecureBoot", {GLOBAL_VARIABLE, {0}}}};
    generator.has_raw = false;
    const u64 log = place(bytes(32));
    guest.logs[2] = {log, 0};
    key_pressed = true;
  }

  fake::volume own{*this};
  fake::random_source generator{*this};
  fake::measurer guest{*this, fake::measurer::confidential};
  fake::graphics_device screen{*this, {{640, 480, 1}, {800, 600, 1}}, 0xc0000000};
  fake::memory_protection services{*this, {{0, U64_MAX, 0x4000}}};
};

const trace_row OTHER_ANSWERS[] = {
    {"HandleProtocol loaded-image"},
    {"AllocatePages below 0xffffffffffffffff loader_data 1", W64},
    {"AllocatePages below 0xffffffff loader_data 1", PE32},
    // A guest's register stands for the PCR, and is known before the record is made.
    {"LocateProtocol tcg2"},
    {"LocateProtocol cc-measurement"},
    {"MapPcrToMrIndex 9"},
    {"AllocatePool loader_data 52"},
    {"HashLogExtendEvent LOADED_IMAGE::LoadOptions"},
    {"FreePool loader_data 52"},
    {"AllocatePool loader_data 36"},
    {"LocateProtocol memory-attribute"},
    {"AllocatePool loader_data 36"},
    {"FreePool loader_data 36"},
    // The DXE services unprotect the kernel's text.
    {"LocateProtocol rng"},
    {"GetRNG default 8"},
    {"GetMemoryMap sizes"},
    {"AllocatePool loader_data *"},
    {"GetMemoryMap into loader_data"},
    {"AllocatePages at loader_code *"},
    {"FreePool loader_data *"},
    {"GetMemorySpaceDescriptor"},
    {"SetMemorySpaceAttributes"},
    // Without a path parser the file is looked for on the image's own volume.
    {"LocateDevicePath load-file2"},
    {"LocateProtocol text-to-path"},
    {"HandleProtocol file-system"},
    {"OpenVolume own"},
    {"Open a"},
    {"GetInfo a"},
    {"AllocatePages below 0x7fffffff loader_data 1"},
    {"Read a"},
    {"Close a", ALL, "print EFI stub: Loaded initrd from command line option"},
    {"Close own root"},
    {"print EFI stub: Loaded initrd from command line option"},
    {"LocateProtocol tcg2"},
    {"LocateProtocol cc-measurement"},
    {"MapPcrToMrIndex 9"},
    {"AllocatePool loader_data 39"},
    {"HashLogExtendEvent Quelt initrd"},
    {"FreePool loader_data 39"},
    {"print EFI stub: Measured initrd data into PCR 9"},
    {"AllocatePool loader_data 16"},
    {"InstallConfigurationTable initrd loader_data"},
    // Secure Boot is off at its first variable; the generator knows only its default algorithm.
    {"GetVariable SecureBoot"},
    {"LocateProtocol rng"},
    {"GetVariable RandomSeed sizes"},
    {"AllocatePool acpi_reclaim 36"},
    {"GetRNG raw 32"},
    {"GetRNG default 32"},
    {"InstallConfigurationTable seed acpi_reclaim"},
    {"LocateProtocol tcg2"},
    {"LocateProtocol cc-measurement"},
    {"GetEventLog 2"},
    {"AllocatePool acpi_reclaim 12"},
    {"InstallConfigurationTable event-log acpi_reclaim"},
    // The modes are listed, each once it has been asked for, and the key ends the wait.
    {"LocateHandle gop sizes"},
    {"AllocatePool loader_data *"},
    {"LocateHandle gop"},
    {"HandleProtocol gop"},
    {"HandleProtocol console-out"},
    {"print Available graphics modes are 0-1"},
    {"print   * = current mode"},
    {"print   - = unusable mode"},
    {"QueryMode 0"},
    {"FreePool boot_services_data 36", ALL, "QueryMode 1"},
    {"print Mode   0 * : Resolution 640x480-bgr"},
    {"QueryMode 1"},
    {"FreePool boot_services_data 36", ALL, "print "},
    {"print Mode   1   : Resolution 800x600-bgr"},
    {"print "},
    {"print Press any key to continue (or wait 10 seconds)"},
    {"CreateEvent"},
    {"SetTimer"},
    {"WaitForEvent"},
    {"ReadKeyStroke"},
    {"CloseEvent"},
    {"FreePool loader_data *"},
    // No PCI device, no acceptance protocol, a map that fits the table, and an exit at the first try.
    {"LocateHandle pci-io sizes"},
    {"LocateProtocol acceptance"},
    {"GetMemoryMap sizes"},
    {"AllocatePool loader_data *"},
    {"GetMemoryMap into loader_data"},
    {"FreePool loader_data *"},
    {"GetMemoryMap sizes"},
    {"AllocatePool acpi_reclaim *"},
    {"InstallConfigurationTable memory-map acpi_reclaim"},
    {"GetMemoryMap into acpi_reclaim"},
    {"ExitBootServices"},
    {"enter kernel"},
};

// And a loader's boot on firmware without those protocols: only the UGA protocol describes the screen, the
// seed comes from the variable alone, Secure Boot is off in setup mode, the event log is crypto-agile, and
// the device properties grow once they have been asked for.
struct third_machine : firmware {
  explicit third_machine(unsigned bits) : firmware(bits) {
    set_vendor(u"Apple");
    variables = {{u"SecureBoot", {GLOBAL_VARIABLE, {1}}},
                 {u"SetupMode", {GLOBAL_VARIABLE, {1}}},
                 {u"RandomSeed", {SEED_TABLE, bytes(16, 's')}}};
    const u64 log = place(bytes(32));
    tpm.logs[2] = {log, log};
    properties.growth = 4;
  }

  fake::measurer tpm{*this, fake::measurer::tpm};
  fake::uga_display first{*this, 800, 600, false}, second{*this, 640, 480, true};
  fake::property_store properties{*this, ascii("properties")};
};

const trace_row THIRD_ANSWERS[] = {
    {"LocateProtocol memory-attribute"},
    {"AllocatePool loader_data 10"},
    {"FreePool loader_data 10"},
    {"LocateProtocol rng"},
    {"GetMemoryMap sizes"},
    {"AllocatePool loader_data *"},
    {"GetMemoryMap into loader_data"},
    {"AllocatePages at loader_code *"},
    {"FreePool loader_data *"},
    {"LocateDevicePath load-file2"},
    // Setup mode ends the Secure Boot questions; the seed is the variable's, read before it is deleted.
    {"GetVariable SecureBoot"},
    {"GetVariable SetupMode"},
    {"LocateProtocol rng"},
    {"GetVariable RandomSeed sizes"},
    {"AllocatePool acpi_reclaim 20"},
    {"GetVariable RandomSeed"},
    {"SetVariable RandomSeed"},
    {"InstallConfigurationTable seed acpi_reclaim"},
    {"LocateProtocol tcg2"},
    {"GetEventLog 2"},
    {"AllocatePool acpi_reclaim 12"},
    {"InstallConfigurationTable event-log acpi_reclaim"},
    // Without a GOP the UGA devices are asked in turn, and the one on the PCI bus ends the search.
    {"LocateHandle gop sizes"},
    {"LocateHandle uga sizes"},
    {"AllocatePool loader_data *"},
    {"LocateHandle uga"},
    {"HandleProtocol uga"},
    {"HandleProtocol pci-io"},
    {"GetMode"},
    {"HandleProtocol uga"},
    {"HandleProtocol pci-io"},
    {"GetMode"},
    {"FreePool loader_data *"},
    // The second display is a PCI device without a ROM. The properties grow after the first question.
    {"LocateHandle pci-io sizes"},
    {"AllocatePool loader_data *"},
    {"LocateHandle pci-io"},
    {"HandleProtocol pci-io"},
    {"FreePool loader_data *"},
    {"LocateProtocol properties"},
    {"GetAll sizes"},
    {"AllocatePool loader_data 26"},
    {"GetAll into"},
    {"FreePool loader_data 26"},
    {"AllocatePool loader_data 30"},
    {"GetAll into"},
    {"LocateProtocol acceptance"},
    {"GetMemoryMap sizes"},
    {"AllocatePool loader_data *"},
    {"GetMemoryMap into loader_data"},
    {"FreePool loader_data *"},
    {"GetMemoryMap sizes"},
    {"AllocatePool acpi_reclaim *"},
    {"InstallConfigurationTable memory-map acpi_reclaim"},
    {"GetMemoryMap into acpi_reclaim"},
    {"ExitBootServices"},
    {"enter kernel"},
};

// Both machines above, at both widths: the second on the PE road, the third on the handover road.
TEST_P(Sequence, TheOtherAnswersOfTheFirmwareKeepTheOrderToo) {
  for (const bool handover : {false, true}) {
    std::vector<std::string> trace;
    if (handover) {
      third_machine on(GetParam());
      on.boot(on.loader_block("efi=debug"));
      trace = on.trace;
    } else {
      other_machine on(GetParam());
      on.boot();
      trace = on.trace;
    }
    const unsigned here = GetParam() == 64 ? PE64 : PE32;
    std::vector<trace_row> rows;
    for (const trace_row& row : handover ? std::span<const trace_row>(THIRD_ANSWERS) : OTHER_ANSWERS)
      if (handover || (row.roads & here) != 0) rows.push_back(row);
    const std::string mismatch = trace_matcher(rows, trace).mismatch();
    EXPECT_TRUE(mismatch.empty()) << (handover ? "handover: " : "PE: ") << mismatch;
  }
}

}  // namespace
}  // namespace boot::test
