// The shipped file, booted through its four UEFI entries on real firmware of both widths.
#include <gmock/gmock.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <cstring>
#include <thread>

#include "efi_tables.h"
#include "image/elf_file.h"
#include "pe.h"
#include "stub_tables.h"
#include "tests/machine/guest.h"
#include "tests/machine/stops.h"
#include "tests/support/test_kernel.h"

namespace boot::test {
namespace {

using host::bytes;
using testing::HasSubstr;

// Any option puts the test loader in the place of the firmware's own; this one changes nothing else.
constexpr char TEST_LOADER[] = "offset=0";

// A machine that has reached the stand-in kernel.
struct booted : guest {
  explicit booted(const boot_plan& plan) : guest(plan), seen(wait_for_report()), bp(params(seen)) {
    EXPECT_TRUE(seen.right) << seen.text;
  }

  template <typename Word>
  u64 table_at_width(const efi_guid& guid) {
    const auto system =
        read<efi_system_table<Word>>(join64(bp.efi_info.efi_systab_hi, bp.efi_info.efi_systab));
    for (u64 i = 0; i < system.number_of_table_entries; i++) {
      const auto entry = read<efi_configuration_table<Word>>(system.configuration_table +
                                                             i * sizeof(efi_configuration_table<Word>));
      if (std::memcmp(&entry.vendor_guid, &guid, sizeof guid) == 0) return entry.vendor_table;
    }
    throw host::failure("there is no table " + host::hex(guid.data1));
  }

  u64 table(const efi_guid& guid) {
    return seen["firmware"] == "UEFI, 64-bit" ? table_at_width<u64>(guid) : table_at_width<u32>(guid);
  }

  bytes ramdisk() { return read(join64(bp.ext_ramdisk_image, bp.hdr.ramdisk_image), bp.hdr.ramdisk_size); }

  const report seen;
  const boot_params bp;
};

struct with_files {
  host::path file(const std::string& name, host::byte_span contents) {
    host::write_file(folder / name, contents);
    return folder / name;
  }

  const host::scratch_folder folder;
};

struct Uefi : testing::Test, with_files {};

struct UefiRoad : testing::TestWithParam<const char*>, with_files {
  const std::string road = GetParam();
  const bool mixed_mode = road == "handover32" || road == "compat";
};
INSTANTIATE_TEST_SUITE_P(Each, UefiRoad, testing::Values("uefi", "handover64", "handover32", "compat"),
                         [](const auto& each) { return each.param; });

// A legacy ROM image that no firmware will run: the signature, its length, and a PCI data structure.
bytes option_rom() {
  bytes rom = noise(4 * KIB, 7);
  host::overwrite(rom, 0, bytes{0x55, 0xaa, 8});
  host::overwrite(rom, 0x18, bytes{0x20, 0});
  host::overwrite(rom, 0x20, bytes{'P', 'C', 'I', 'R', 0xf4, 0x1a, 0x05, 0x10, 0, 0, 0x18,
                                   0,   0,   0,   0,   0,    8,    0,    0,    0, 0, 0x80});
  return rom;
}

void expect_rom_node(booted& machine, const bytes& rom) {
  for (u64 address = machine.bp.hdr.setup_data; address != 0;
       address = machine.read<setup_data>(address).next) {
    const auto node = machine.read<pci_setup_rom>(address);
    if (node.data.type != SETUP_DATA_PCI_ROM || node.device != 9) continue;
    EXPECT_EQ(std::tuple(node.vendor, node.devid, node.bus, node.function),
              std::tuple(0x1af4, 0x1005, 0U, 0U));
    EXPECT_TRUE(machine.read(address + sizeof node, node.pcilen) == rom);
    return;
  }
  ADD_FAILURE() << "no node for the option ROM";
}

void expect_6_gib_map(const booted& machine) {
  u64 low = 0, high = 0;
  for (const boot_e820_entry& entry : std::span(machine.bp.e820_table, machine.bp.e820_entries))
    if (entry.type == E820_TYPE_RAM) (entry.addr < 4 * GIB ? low : high) += entry.size;
  EXPECT_THAT(low / MIB, testing::AllOf(testing::Gt(1960U), testing::Lt(2048U)));
  EXPECT_EQ(high, 4 * GIB);
}

// The kernel is entered under the image's GDT, which tells where the image lies.
void expect_page_tables_inside_image(booted& machine) {
  const host::elf_file symbols(host::read_file(built("bootimage.elf")));
  const u64 head = register_value(machine.wait_for_halt(), "GDT") - symbols.symbol_value("head_gdt");
  const u64 top = align_up(head + symbols.symbol_value("page_table_area"), PAGE_SIZE);
  EXPECT_EQ(machine.read<u64>(top), (top + PAGE_SIZE) | PAGE_ACCESSED | 7);
  EXPECT_EQ(machine.seen["interrupts"], "off");
}

TEST_P(UefiRoad, TheKernelGetsAllThatTheFirmwareHas) {
  const bytes ramdisk = noise(MIB + 123), rom = option_rom();
  const std::string cmdline = "video=efifb:640x480 efi=debug,disable_early_pci_dma a=\"b c\"";
  booted machine({.road = road,
                  .cmdline = cmdline,
                  .ramdisk = file("disk", ramdisk),
                  .memory_mib = 6 * 1024,
                  .qemu_options = {"-device", "virtio-rng-pci,addr=9,romfile=" + file("rom", rom).string()}});
  EXPECT_THAT(machine.seen["command line"], testing::StartsWith(cmdline));
  EXPECT_EQ(machine.seen["firmware"], mixed_mode ? "UEFI, 32-bit" : "UEFI, 64-bit");
  EXPECT_EQ(machine.seen["Secure Boot"], "disabled");
  EXPECT_EQ(machine.seen["randomised"], "yes");
  EXPECT_EQ(machine.seen["paging levels"], mixed_mode ? "4" : "5");

  EXPECT_TRUE(machine.ramdisk() == ramdisk);
  if (road != "handover64") {
    EXPECT_THAT(machine.serial(),
                HasSubstr(road == "compat" ? "Loaded initrd from command line option"
                                           : "Loaded initrd from QUELT_EFI_INITRD_MEDIA_GUID"));
  }

  const screen_info screen = machine.bp.screen_info;
  EXPECT_EQ(std::tuple(screen.lfb_width, screen.lfb_height, screen.lfb_size),
            std::tuple(640, 480, 640U * 480 * 4));
  EXPECT_THAT(machine.monitor("info pci"), HasSubstr("prefetchable memory at " + host::hex(screen.lfb_base)));

  const u64 seed = machine.table(QUELT_EFI_SEED_TABLE_GUID);
  EXPECT_EQ(machine.read<u32>(seed), 32U);
  EXPECT_LT(std::ranges::count(machine.read(seed + 4, 32), 0), 8);

  EXPECT_EQ(machine.table(QUELT_EFI_STUB_MEMORY_MAP_GUID) + 40, machine.bp.efi_info.efi_memmap);
  expect_rom_node(machine, rom);
  expect_6_gib_map(machine);
  if (mixed_mode) expect_page_tables_inside_image(machine);
}

// The firmware must be fit to go on afterwards: it reports the status and tries its next boot option.
TEST_P(UefiRoad, AFailureReturnsToTheFirmware) {
  boot_plan plan{.road = road, .cmdline = "initrd=missing", .loader_options = TEST_LOADER};
  const bool loads_files = road == "uefi" || road == "compat";
  if (!loads_files) {
    bytes image = host::read_file(plan.image);
    const auto header = host::record_at<setup_header>(image, SETUP_HEADER_OFFSET);
    image[protected_mode_offset(header) + header.payload_offset] = 0;
    plan.image = file("damaged", image);
  }
  guest machine(plan);
  const std::string output = machine.wait_for("Shell>");
  EXPECT_THAT(output, HasSubstr(loads_files ? "ERROR: Failed to open file: missing\n"
                                            : "WARNING: Decompression failed: Not a gzip file\n"));
  EXPECT_THAT(output,
              testing::ContainsRegex(std::string("efi_stub_entry\\(\\) failed!\n.*failed to start .*: ") +
                                     (loads_files ? "Not Found" : "Load Error")));
}

TEST_F(Uefi, TwoFilesMakeOneRamDisk) {
  bytes both = noise(2 * MIB + 5, 1);
  const bytes second = noise(5000, 2);
  const std::vector<host::path> files = {file("a.img", both), file("b.img", second)};
  host::append(both, second);
  for (const char* road : {"uefi", "compat"}) {
    booted machine({.road = road,
                    .cmdline = "initrd=\\a.img initrd=PciRoot(0x0)/Pci(0x2,0x0)/\\b.img",
                    .loader_options = TEST_LOADER,
                    .memory_mib = 2700,  // the firmware's addresses then have bit 31 set
                    .disk_files = files});
    EXPECT_TRUE(machine.ramdisk() == both) << road;
    EXPECT_EQ(machine.read<quelt_efi_initrd>(machine.table(QUELT_EFI_INITRD_MEDIA_GUID)).size, both.size());
  }
}

TEST_F(Uefi, AHandoverLoaderNeedNotAlignTheImage) {
  booted machine({.road = "handover32", .cmdline = "nokaslr", .loader_options = "offset=0x600"});
  EXPECT_EQ(machine.seen["randomised"], "no");
  expect_page_tables_inside_image(machine);
}

// The firmware counts the terminator of the load options in their size: nothing follows this last word.
TEST_F(Uefi, AnInitrdWordWithNoNameLoadsNothing) {
  booted machine({.road = "uefi", .cmdline = "initrd="});
  EXPECT_EQ(machine.bp.hdr.ramdisk_size, 0U);
  EXPECT_THAT(machine.serial(), testing::Not(HasSubstr("Failed")));
}

TEST_F(Uefi, No5lvlKeepsFourLevels) {
  EXPECT_EQ(booted({.road = "uefi", .cmdline = "no5lvl"}).seen["paging levels"], "4");
}

TEST_F(Uefi, NoPageIsBothWrittenAndRun) {
  EXPECT_EQ(booted({.road = "uefi", .loader_options = "protect=1"}).seen["paging levels"], "5");
}

// Symbols of the image count from the first byte of its protected-mode part.
const host::elf_file& image_file() {
  static const host::elf_file image(host::read_file(built("bootimage.elf")));
  return image;
}

u64 in_image(std::string_view symbol) { return image_file().symbol_value(symbol); }

u64 in_image_named(std::string_view part) {
  for (const host::elf_symbol& symbol : image_file().symbols())
    if (symbol.name.find(part) != std::string::npos) return symbol.st_value;
  throw host::failure("no symbol like " + std::string(part));
}

// The test loader puts the image there, so that its code can be stopped at.
constexpr u64 PLACE = 256 * MIB;

// Where the test loader's options put the protected-mode part.
u64 placed_part(const std::string& road) {
  if (road.starts_with("handover")) return PLACE;
  const bytes image = host::read_file(built("bootimage"));
  return PLACE + protected_mode_offset(host::record_at<setup_header>(image, SETUP_HEADER_OFFSET));
}

constexpr u64 EFER_LONG_MODE = bit(8) | bit(10);  // enabled and active
constexpr u64 CR0_PAGING = bit(31);
constexpr u64 CR4_LA57 = bit(12);
constexpr const char* CALL_FIRMWARE_RAW = "_ZN4boot17call_firmware_rawEmjmmmmm";
constexpr const char* CALL_TRAMPOLINE = "_ZN4boot4arch15call_trampolineEmm";

// `mixed_mode_save_area`.
struct [[gnu::packed]] mixed_mode_state {
  u16 gdt_limit;
  u64 gdt_base;
  u16 idt_limit;
  u64 idt_base;
  u16 cs, ds;
  u32 esp, image_handle, system_table, boot_params;
};

// The boot services of the IA32 table that take a 64-bit value by value: by their place in the table, and
// which argument. Every other boot service takes one word for each argument.
constexpr std::pair<u32, unsigned> TWO_WORD_ARGUMENTS[] = {
    {0x24, 0} /* FreePages */, {0x38, 2} /* SetTimer */, {0x8c, 1} /* SetWatchdogTimer */};

// By the address of each boot service of 32-bit firmware, which of its arguments take two words.
std::map<u64, unsigned> two_word_arguments(stopping_guest& machine, u32 system_table) {
  constexpr u32 BOOT_SERVICES = 0x3c, TABLE_SIZE = 12, FIRST_SERVICE = 24;
  const u32 services = machine.read<u32>(system_table + BOOT_SERVICES);
  std::map<u64, unsigned> wide;
  for (u32 slot = FIRST_SERVICE; slot + 4 <= machine.read<u32>(services + TABLE_SIZE); slot += 4)
    wide[machine.read<u32>(services + slot)] = 0;
  for (const auto& [slot, argument] : TWO_WORD_ARGUMENTS)
    wide[machine.read<u32>(services + slot)] = bit(argument);
  return wide;
}

// The firmware's words for the arguments of `call_firmware_raw`, at its entry: one word each, two (low half
// first) for those that its mask names.
std::vector<u32> words_for_firmware(stopping_guest& machine, const processor_state& caller) {
  const std::array<u64, 5> arguments = {caller["RDX"], caller["RCX"], caller["R8"], caller["R9"],
                                        machine.read<u64>(caller.stack() + 8)};
  std::vector<u32> words;
  for (unsigned i = 0; i < arguments.size(); i++) {
    words.push_back(low32(arguments[i]));
    if ((caller["RSI"] & bit(i)) != 0) words.push_back(high32(arguments[i]));
  }
  words.resize(min<size_t>(words.size(), 8));
  return words;
}

// What the IA32 calling convention lets a firmware function change: ECX, EDX, the arithmetic flags and its
// argument words. It may enable interrupts, and it owns CR4 while it runs, whose PAE its paging need not use.
void spoil_as_firmware(stopping_guest& machine) {
  constexpr u64 ARITHMETIC_FLAGS = 0x8d5, SOME_OF_THEM = 0x8c5;  // OF, ZF, PF, CF of OF, SF, ZF, AF, PF, CF
  const processor_state now = machine.state();
  machine.write(now.stack(), bytes(8 * sizeof(u32), 0xa5));
  machine.write({{"RCX", 0xa5a5a5a5},
                 {"RDX", 0x5a5a5a5a},
                 {"RFL", (now["RFL"] & ~ARITHMETIC_FLAGS) | SOME_OF_THEM | EFLAGS_INTERRUPTS},
                 {"CR4", now["CR4"] & ~CR4_PAE}});
}

// Every call into 32-bit firmware until the stub has left boot services: the firmware finds its own world and
// the words that the stub's 64-bit caller meant, and the stub gets back the status and its own state, though
// the firmware changes what it may and the way back to 64-bit mode leaves rubbish where hardware may.
void expect_32_bit_firmware_calls(stopping_guest& machine, const processor_state& firmware, u64 part,
                                  u32 system_table) {
  const u64 caller = part + in_image(CALL_FIRMWARE_RAW);
  const u64 entry = part + in_image("call_firmware32");
  const u64 call = part + code_at(image_file(),
                                  {in_image("mixed_mode_enter"),
                                   in_image("handover_entry64") - in_image("mixed_mode_enter")},
                                  {0xff, 0xd7});
  const u64 done = part + in_image_named("toggle_paging_depth");
  const std::map<u64, unsigned> services = two_word_arguments(machine, system_table);
  differences wrong;
  unsigned calls = 0;
  while (machine.run_to({caller, done}) == 0) {
    const std::string name = "call " + std::to_string(++calls) + " ";
    const processor_state meant = machine.state();
    const std::vector<u32> words_meant = words_for_firmware(machine, meant);
    if (const auto service = services.find(low32(meant["RDI"])); service != services.end())
      wrong.check(name + "two-word arguments", meant["RSI"], service->second);

    machine.run_to(entry);
    const processor_state before = machine.state();
    const u64 back = machine.return_place(8);
    const auto on_stack = machine.read<std::array<u64, 3>>(before.stack() + 8);

    machine.run_to(call);
    const processor_state inside = machine.state();
    wrong.check(name + "CS", inside.segment("CS").selector, firmware.segment("CS").selector);
    for (const char* segment : {"DS", "ES", "FS", "GS", "SS"})
      wrong.check(name + segment, inside.segment(segment).selector, firmware.segment("DS").selector);
    for (const char* table : {"GDT", "IDT"}) {
      wrong.check(name + table, inside.segment(table).base, firmware.segment(table).base);
      wrong.check(name + table + " limit", inside.segment(table).limit, firmware.segment(table).limit);
    }
    wrong.check(name + "paging", inside["CR0"] & CR0_PAGING, 0);
    wrong.check(name + "long mode", inside["EFER"] & EFER_LONG_MODE, 0);
    wrong.check(name + "CR3", inside["CR3"], before["CR3"]);
    wrong.check(name + "function", inside["RDI"], low32(before["RDI"]));
    wrong.check(name + "function meant", inside["RDI"], low32(meant["RDI"]));
    const std::array<u64, 8> expected = {before["RSI"], before["RDX"], before["RCX"], before["R8"],
                                         before["R9"],  on_stack[0],   on_stack[1],   on_stack[2]};
    const auto words = machine.read<std::array<u32, 8>>(inside.stack());
    for (unsigned i = 0; i < words.size(); i++)
      wrong.check(name + "word " + std::to_string(i + 1), words[i], low32(expected[i]));
    for (unsigned i = 0; i < words_meant.size(); i++)
      wrong.check(name + "word " + std::to_string(i + 1) + " meant", words[i], words_meant[i]);

    machine.run_to(call + 2);
    const u64 status = low32(machine.state()["RAX"]);
    spoil_as_firmware(machine);
    machine.run_to(inside["RBP"]);
    spoil_landing(machine);
    machine.run_to(back);
    const processor_state after = machine.state();
    wrong.check(name + "status", after["RAX"], status);
    for (const char* kept : {"RBX", "RBP", "R12", "R13", "R14", "R15", "CR0", "CR3", "CR4", "EFER"})
      wrong.check(name + kept, after[kept], before[kept]);
    wrong.check(name + "RSP", after["RSP"], before["RSP"] + 8);
    for (const char* segment : {"CS", "DS", "ES", "SS"})
      wrong.check(name + segment, after.segment(segment).selector, before.segment(segment).selector);
    for (const char* segment : {"FS", "GS", "LDT"})
      wrong.check(name + segment, after.segment(segment).selector, 0);
    for (const char* table : {"GDT", "IDT"}) {
      wrong.check(name + table, after.segment(table).base, before.segment(table).base);
      wrong.check(name + table + " limit", after.segment(table).limit, before.segment(table).limit);
    }
    wrong.check(name + "flags", after["RFL"] & (EFLAGS_INTERRUPTS | EFLAGS_DIRECTION), 0);
  }
  EXPECT_EQ(wrong.count, 0U) << wrong.text;
  EXPECT_GT(calls, 20U);
}

// The switch to the kernel's paging depth comes back to 64-bit mode through the trampoline, with rubbish
// where hardware may leave it; the caller still finds all that a function keeps.
void expect_paging_depth_switch(stopping_guest& machine, u64 part) {
  machine.run_to(part + in_image(CALL_TRAMPOLINE));
  const u64 copy = machine.state()["RDI"];
  const u64 landing = machine.read<u32>(copy + machine.read<u16>(part + in_image("trampoline_jump_offset")));
  machine.run_to(copy);
  const processor_state called = machine.state();
  const u64 back = machine.return_place(8);
  machine.run_to(landing);
  spoil_landing(machine, {{"RSP", upper_half::zero}});  // the trampoline ORs in the upper half again
  machine.run_to(back);
  const processor_state after = machine.state();
  for (const char* kept : {"RBX", "RBP", "R12", "R13", "R14", "R15", "EFER"})
    EXPECT_EQ(after[kept], called[kept]) << kept;
  EXPECT_EQ(after["RSP"], called["RSP"] + 8);
  EXPECT_EQ(after["CR3"], called["RDI"]);
  EXPECT_EQ(after["CR4"], called["CR4"] ^ CR4_LA57);
  EXPECT_EQ(after.segment("CS").selector, 0x10U);
}

// Each entry takes its arguments where its caller leaves them, on the caller's stack; the firmware's state
// stays in force on 64-bit firmware, and mixed mode keeps the firmware's for its calls.
TEST_P(UefiRoad, EachEntryHandsTheStubItsArgumentsOnTheCallersStack) {
  stopping_guest machine({.road = road, .loader_options = "at=" + host::hex(PLACE)});
  const u64 part = placed_part(road);
  const std::map<std::string, std::string> entries = {{"uefi", "pe_entry64"},
                                                      {"handover64", "handover_entry64"},
                                                      {"handover32", "handover_entry32"},
                                                      {"compat", "compat_entry32"}};
  machine.run_to(part + in_image(entries.at(road)));
  const processor_state firmware = machine.state();
  std::array<u64, 3> arguments;
  u64 stack = firmware["RSP"];  // when the entry has taken its arguments
  if (road == "uefi") {
    arguments = {firmware["RCX"], firmware["RDX"], 0};
  } else if (road == "handover64") {
    arguments = {firmware["RDI"], firmware["RSI"], firmware["RDX"]};
  } else {
    const auto words = machine.read<std::array<u32, 3>>(firmware.stack() + 4);
    arguments = {words[0], words[1], road == "compat" ? 0 : words[2]};
    stack = road == "compat" ? stack - 12 : stack + 16;
  }

  machine.run_to(part + in_image("efi_stub_entry"));
  const processor_state stub = machine.state();
  EXPECT_EQ((std::array{stub["RDI"], stub["RSI"], stub["RDX"]}), arguments);
  EXPECT_EQ((stub["RSP"] + 8) % 16, 0U);
  EXPECT_LE(stub["RSP"] + 8, stack);
  EXPECT_GT(stub["RSP"] + 8, stack - 16);
  EXPECT_EQ(stub["RFL"] & EFLAGS_DIRECTION, 0U);
  const u64 cleared = in_image("boot_stack_top");  // the 32-bit entry has used the stack below
  EXPECT_THAT(machine.read(part + cleared, in_image("_ebss") - cleared), testing::Each(0));
  EXPECT_EQ(machine.read<u8>(part + in_image("firmware_is_64bit")), mixed_mode ? 0 : 1);
  if (!mixed_mode) {
    for (const char* kept : {"CS", "GDT", "IDT"})
      EXPECT_EQ(stub.segment(kept), firmware.segment(kept)) << kept;
    EXPECT_EQ(stub["CR3"], firmware["CR3"]);
    EXPECT_EQ(stub["RFL"] & EFLAGS_INTERRUPTS, firmware["RFL"] & EFLAGS_INTERRUPTS);
    expect_paging_depth_switch(machine, part);
    EXPECT_TRUE(machine.detach().wait_for_report().right);
    return;
  }

  EXPECT_EQ(stub.segment("CS").selector, 0x10U);
  EXPECT_EQ(stub["RFL"] & EFLAGS_INTERRUPTS, 0U);
  EXPECT_EQ(stub["EFER"] & EFER_LONG_MODE, EFER_LONG_MODE);
  const auto saved = machine.read<mixed_mode_state>(part + in_image("mixed_mode_save_area"));
  EXPECT_EQ(
      (std::array<u64, 10>{saved.gdt_base, saved.gdt_limit, saved.idt_base, saved.idt_limit, saved.cs,
                           saved.ds, saved.esp, saved.image_handle, saved.system_table, saved.boot_params}),
      (std::array<u64, 10>{firmware.segment("GDT").base, firmware.segment("GDT").limit,
                           firmware.segment("IDT").base, firmware.segment("IDT").limit,
                           firmware.segment("CS").selector, firmware.segment("DS").selector, stack,
                           arguments[0], arguments[1], arguments[2]}));
  expect_32_bit_firmware_calls(machine, firmware, part, saved.system_table);
  EXPECT_TRUE(machine.detach().wait_for_report().right);
}

// The firmware gets back what the calling convention keeps.
TEST_F(Uefi, TheCompatEntryRefusesAProcessorWithoutLongMode) {
  stopping_guest machine({.road = "compat", .loader_options = "at=" + host::hex(PLACE), .cpu = "max,-lm"});
  machine.run_to(placed_part("compat") + in_image("compat_entry32"));
  const processor_state firmware = machine.state();
  machine.run_to(machine.return_place(4));
  const processor_state back = machine.state();
  EXPECT_EQ(back["RAX"], 0x80000003U);
  for (const char* kept : {"RBX", "RSI", "RDI", "RBP", "CR0", "CR3", "CR4"})
    EXPECT_EQ(back[kept], firmware[kept]) << kept;
  EXPECT_EQ(back["RSP"], firmware["RSP"] + 4);
  EXPECT_EQ(back["RFL"] & (EFLAGS_DIRECTION | EFLAGS_INTERRUPTS),
            firmware["RFL"] & (EFLAGS_DIRECTION | EFLAGS_INTERRUPTS));
  for (const char* kept : {"CS", "DS", "ES", "FS", "GS", "SS", "GDT", "IDT"})
    EXPECT_EQ(back.segment(kept), firmware.segment(kept)) << kept;
  EXPECT_THAT(machine.detach().wait_for("Shell>"), testing::ContainsRegex("failed to start .*: Unsupported"));
}

// The SHA-256 digests of the tagged PCR 9 events of a crypto-agile log, by their descriptions.
std::map<std::string, bytes> tagged_events(const bytes& log) {
  constexpr u16 SHA256_ID = 0x0b;
  std::map<u16, u16> digest_sizes;
  for (u32 i = 0; i < host::record_at<u32>(log, 0x38); i++)
    digest_sizes[host::record_at<u16>(log, 0x3c + 4 * i)] = host::record_at<u16>(log, 0x3e + 4 * i);

  std::map<std::string, bytes> events;
  for (u64 at = 32 + host::record_at<u32>(log, 28); at != log.size();) {
    const auto [pcr, type, count] = host::record_at<std::array<u32, 3>>(log, at);
    at += 12;
    bytes digest;
    for (u32 i = 0; i < count; i++) {
      const u16 id = host::record_at<u16>(log, at);
      if (id == SHA256_ID) host::append(digest, host::slice(log, at + 2, SHA256_DIGEST_LENGTH));
      at += 2 + digest_sizes.at(id);
    }
    const host::byte_span data = host::slice(log, at + 4, host::record_at<u32>(log, at));
    if (pcr == 9 && type == 6) events[std::string(data.begin() + 8, data.end() - 1)] = digest;
    at += 4 + data.size();
  }
  return events;
}

bytes sha256(host::byte_span data) {
  bytes digest(SHA256_DIGEST_LENGTH);
  SHA256(data.data(), data.size(), digest.data());
  return digest;
}

// The 32-bit firmware has a TPM too, and there each 64-bit argument of a measurement takes two words.
TEST_F(Uefi, TheRamDiskAndTheLoadOptionsAreMeasured) {
  const bytes ramdisk = noise(100 * KIB);
  constexpr char16_t LOAD_OPTIONS[] = u"quiet initrd=ramdisk";
  for (const std::string road : {"uefi", "compat"}) {
    SCOPED_TRACE(road);
    const host::path state = folder / road;
    create_directory(state);
    const std::string socket = state / "tpm";
    host::child_process tpm({"swtpm", "socket", "--tpm2", "--tpmstate", "dir=" + (state / "").string(),
                             "--ctrl", "type=unixio,path=" + socket},
                            state / "tpm.log");
    for (; !exists(host::path(socket)); std::this_thread::sleep_for(std::chrono::milliseconds(10)))
      ASSERT_TRUE(tpm.running()) << host::read_text(state / "tpm.log");

    booted machine({.road = road,
                    .cmdline = "quiet",
                    .ramdisk = file("disk", ramdisk),
                    .loader_options = TEST_LOADER,
                    .qemu_options = {"-chardev", "socket,id=tpm,path=" + socket, "-tpmdev",
                                     "emulator,id=tpm,chardev=tpm", "-device", "tpm-tis,tpmdev=tpm"}});
    EXPECT_EQ(machine.seen["firmware"], road == "uefi" ? "UEFI, 64-bit" : "UEFI, 32-bit");
    const u64 table = machine.table(QUELT_EFI_TPM_LOG_TABLE_GUID);
    EXPECT_EQ(machine.read<u8>(table + 8), 2);
    EXPECT_THAT(
        tagged_events(machine.read(table + 9, machine.read<u32>(table))),
        testing::ElementsAre(std::pair("LOADED_IMAGE::LoadOptions", sha256(host::record_bytes(LOAD_OPTIONS))),
                             std::pair("Quelt initrd", sha256(ramdisk))));
  }
}

TEST_F(Uefi, SecureBootStartsOnlyTheSignedImage) {
  const std::string keys = "/usr/share/ovmf/PkKek-1-snakeoil";
  host::run_checked(
      {"openssl", "pkey", "-in", keys + ".key", "-passin", "pass:snakeoil", "-out", folder / "key"});
  host::run_checked({built("image/pack-image"), "--parts", built("image/parts"), "--kernel",
                     built("standin/standin.elf"), "--out", folder / "signed", "--key", folder / "key",
                     "--cert", keys + ".pem"});
  EXPECT_EQ(booted({.road = "uefi", .image = folder / "signed", .secure_boot = true}).seen["Secure Boot"],
            "enabled");
  guest({.road = "uefi", .secure_boot = true}).wait_for("Access Denied");

  bytes image = host::read_file(folder / "signed");
  constexpr u64 DIRECTORY = offsetof(pe_headers, optional.directories[PE_CERTIFICATE_DIRECTORY]);
  const u32 crc_offset = host::record_at<u32>(image, DIRECTORY) - sizeof(u32);
  host::overwrite(image, DIRECTORY, bytes(sizeof(pe_data_directory)));
  EXPECT_EQ(host::record_at<u32>(image, crc_offset), low32(~crc32_z(0, image.data(), crc_offset)));
}

}  // namespace
}  // namespace boot::test
