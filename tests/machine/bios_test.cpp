// The shipped file on a real BIOS, loaded by QEMU and by our own boot sector.
#include <gmock/gmock.h>

#include <algorithm>

#include "image/elf_file.h"
#include "tests/machine/boot_sector.h"
#include "tests/machine/guest.h"
#include "tests/machine/stops.h"
#include "tests/support/test_kernel.h"

namespace boot::test {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

const std::string SERIAL = "earlyprintk=ttyS0,115200 ";
const std::string PROBING = "Probing EDD (edd=off to disable)... ok\n";
const std::string OFFER = "<SPACE> to continue, or wait 30 sec\n";
const std::string PROMPT = "Enter a video mode or \"scan\" to scan for additional modes: ";

const host::elf_file& setup_file() {
  static const host::elf_file setup(host::read_file(built("image/parts/setup.elf")));
  return setup;
}

// The value is an offset in the setup segment. A physical address needs the segment's base added,
// as with SETUP_BASE below.
u64 in_setup(const char* symbol) { return setup_file().symbol_value(symbol); }

// For names that the compiler has mangled.
u64 in_setup_named(std::string_view part) {
  // Takes the first symbol that contains `part`, so `part` has to be distinctive. A missing symbol
  // throws and does not pass for address 0.
  for (const host::elf_symbol& symbol : setup_file().symbols())
    if (symbol.name.find(part) != std::string::npos) return symbol.st_value;
  throw host::failure("no symbol like " + std::string(part));
}

boot_params handed_over(guest& machine) {
  // The block is found through the kernel's report, so that has to come first. A wrong report is
  // noted without ending the test, and the block is still read.
  const report seen = machine.wait_for_report();
  EXPECT_TRUE(seen.right) << seen.text;
  return machine.params(seen);
}

void wait_for_setup_die(guest& machine) {
  // HLT is one byte and leaves EIP behind itself, hence the + 1. Waiting for the halt and not for
  // text means that the message is complete when the caller reads it.
  machine.wait_until("a halt in setup_die, with interrupts on", [&] {
    const std::string registers = machine.monitor("info registers");
    return register_value(registers, "HLT") == 1 &&
           register_value(registers, "EIP") == in_setup("setup_die") + 1 &&
           (register_value(registers, "FL") & EFLAGS_INTERRUPTS) != 0;
  });
}

// One key at a time, each once its echo has come.
void type_line(guest& machine, const std::string& text) {
  // `line` grows with each key, and the serial text has to end with the whole of it, so a lost or
  // doubled echo fails the wait.
  std::string line = PROMPT;
  const auto wait_for_line = [&] {
    machine.wait_until(line, [&] { return machine.serial().ends_with(line); });
  };
  wait_for_line();
  for (const char key : text) {
    machine.monitor(std::string("sendkey ") + key);
    line += key;
    wait_for_line();
  }
  // Taken before the key is sent; afterwards the output might have grown already, and the wait
  // would miss it.
  const size_t length = machine.serial().size();
  machine.monitor("sendkey ret");
  machine.wait_until("the line's end", [&] { return machine.serial().size() > length; });
}

// The program throws away the keys that it finds after its offer, and rings the bell for a wrong one
// once it has done so.
void open_menu(guest& machine) {
  machine.wait_for(OFFER);
  // The condition itself sends a key whenever no bell has come. Once one has, the keys have been
  // thrown away, and the Enter below is read as the answer.
  machine.wait_until("the bell", [&] {
    if (machine.serial().find('\a') != std::string::npos) return true;
    machine.monitor("sendkey dot 1");
    return false;
  });
  machine.monitor("sendkey ret");
}

TEST(Bios, TheKernelLearnsTheMemoryMapAndKeepsTheLoadersFields) {
  const host::scratch_folder folder;
  host::write_file(folder / "ramdisk", host::bytes_of("a RAM disk"));
  guest machine({.road = "bios", .ramdisk = folder / "ramdisk", .memory_mib = 5 * 1024});
  const boot_params bp = handed_over(machine);

  std::vector<std::pair<u64, u64>> ram;
  // Ends are rounded up to a MiB, which hides the little that the firmware reserves at the top of
  // a range. 5 GiB thus appear as 3 GiB below the hole and 2 GiB from 4 GiB on.
  for (const boot_e820_entry& entry : std::span(bp.e820_table, bp.e820_entries))
    if (entry.type == E820_TYPE_RAM)
      ram.emplace_back(u64{entry.addr}, align_up(entry.addr + entry.size, MIB));
  EXPECT_THAT(ram,
              testing::ElementsAre(std::pair{0, MIB}, std::pair{MIB, 3 * GIB}, std::pair{4 * GIB, 6 * GIB}));
  // Counted in KiB from 1 MiB on, so 3 GiB less that first MiB. ext_mem_k also counts KiB, and 63
  // * KIB of them are 63 MiB.
  EXPECT_EQ(align_up(bp.alt_mem_k * KIB, MIB), 3 * GIB - MIB);
  EXPECT_EQ(bp.screen_info.ext_mem_k, 63 * KIB);
  EXPECT_THAT(machine.read(bp.hdr.ramdisk_image, bp.hdr.ramdisk_size),
              testing::ElementsAreArray(host::bytes_of("a RAM disk")));
}

TEST(Bios, AnAttachedDiskIsDescribedUnlessEddIsOff) {
  const host::scratch_folder folder;
  host::bytes disk(8 * MIB);
  // An MBR keeps its disk signature at 0x1b8 and its 0xaa55 mark at 0x1fe.
  store<u32>(&disk[0x1b8], 0x1badd15c);
  store<u16>(&disk[0x1fe], 0xaa55);
  host::write_file(folder / "disk", disk);
  // With snapshot=on a guest's writes do not reach the file, so both guests see the same disk.
  const words drive = {"-drive", "format=raw,snapshot=on,file=" + (folder / "disk").string()};

  // A second spelling of the serial console. `debug` is what adds the line about the early
  // console; runs with SERIAL alone start with the probing message.
  guest with({.road = "bios", .cmdline = "console=uart,io,0x3f8,9600 debug", .qemu_options = drive});
  const boot_params bp = handed_over(with);
  EXPECT_THAT(with.serial(), StartsWith("early console in setup code\n" + PROBING));
  ASSERT_EQ(bp.eddbuf_entries, 1);
  EXPECT_EQ(bp.eddbuf[0].device, 0x80);
  EXPECT_EQ(bp.eddbuf[0].legacy_sectors_per_track, 63);
  EXPECT_EQ(u64{bp.eddbuf[0].params.number_of_sectors}, 8 * MIB / 512);
  // The field is eight characters with no zero byte to end it, so the length is given.
  EXPECT_THAT(std::string(bp.eddbuf[0].params.interface_type, 8), StartsWith("ATA"));
  EXPECT_EQ(bp.edd_mbr_sig_buf_entries, 1);
  EXPECT_EQ(bp.edd_mbr_sig_buffer[0], 0x1badd15cU);

  guest without({.road = "bios", .cmdline = SERIAL + "edd=off", .qemu_options = drive});
  const boot_params bare = handed_over(without);
  EXPECT_THAT(without.serial(), testing::Not(HasSubstr("EDD")));
  EXPECT_EQ(bare.eddbuf_entries, 0);
  EXPECT_EQ(bare.edd_mbr_sig_buf_entries, 0);
}

TEST(Bios, FiftyLinesKeepTheEarlierScreen) {
  guest machine({.road = "bios", .cmdline = "vga=ext nokaslr"});
  const screen_info screen = handed_over(machine).screen_info;
  EXPECT_EQ(screen.orig_video_cols, 80);
  EXPECT_EQ(screen.orig_video_lines, 50);
  EXPECT_EQ(screen.orig_video_points, 8);
  EXPECT_EQ(screen.orig_video_isVGA, 1);
  // The change to 50 lines uses the 8-point font and leaves the text in place: the firmware's
  // banner still comes first, and the added rows are blank.
  const std::string text = machine.text_screen(80, 50);
  EXPECT_THAT(text, StartsWith("SeaBIOS"));
  EXPECT_THAT(text, HasSubstr(PROBING + "\n\nKASLR disabled"));
  EXPECT_THAT(text, testing::EndsWith(std::string(26, '\n')));
}

TEST(Bios, AVesaModeGivesTheKernelAFramebuffer) {
  guest machine({.road = "bios", .cmdline = "vga=0x317"});
  // 1024 pixels of 2 bytes make the line length of 2048. Six bits of green and red at bit 11 are
  // the 5-6-5 layout.
  const screen_info screen = handed_over(machine).screen_info;
  EXPECT_THAT(
      (std::array<u32, 8>{screen.orig_video_isVGA, screen.lfb_width, screen.lfb_height, screen.lfb_depth,
                          screen.lfb_linelength, screen.lfb_size, screen.green_size, screen.red_pos}),
      testing::ElementsAre(0x23, 1024, 768, 16, 2048, 256, 6, 11));
  // The framebuffer's address is checked against what the PCI bus reports, a source apart from the
  // BIOS that gave it.
  EXPECT_THAT(machine.monitor("info pci"), HasSubstr("prefetchable memory at " + host::hex(screen.lfb_base)));

  const host::scratch_folder folder;
  machine.monitor("screendump " + (folder / "screen").string());
  // The dump's header gives the size that the display shows, so the mode was really set and not
  // just described.
  EXPECT_EQ(host::read_text(folder / "screen").substr(0, 12), "P6\n1024 768\n");
}

TEST(Bios, TheMenuListsScansAndSets) {
  // No mode has the number 0x500, and this is what brings up the menu.
  guest machine({.road = "bios", .cmdline = SERIAL + "vga=0x500"});
  open_menu(machine);
  const std::string first = machine.wait_for(PROMPT);
  EXPECT_THAT(first, StartsWith(PROBING + "Undefined video mode number: 500\nPress <ENTER>"));
  EXPECT_THAT(first,
              HasSubstr("Mode: Resolution:  Type: Mode: Resolution:  Type: Mode: Resolution:  Type: \n"
                        "0 F00   80x25      VGA   1 F01   80x50      VGA   2 F02   80x43      VGA   \n"));
  EXPECT_THAT(machine.text_screen(), HasSubstr(" 317 1024x768x16  VESA"));

  // `scan` prints a new list and the prompt again, which the next call waits for.
  type_line(machine, "scan");
  type_line(machine, "3");
  const boot_params bp = handed_over(machine);
  EXPECT_THAT(machine.serial(), HasSubstr(PROMPT + "scan\nMode: Resolution:"));
  EXPECT_EQ(bp.hdr.vid_mode, 3);
  EXPECT_EQ(bp.screen_info.orig_video_lines, 28);
  EXPECT_THAT(machine.text_screen(80, 28), StartsWith("SeaBIOS"));
}

TEST(Bios, AnUnsuitableProcessorIsRefusedOnBothConsoles) {
  const std::pair<const char*, std::string> cases[] = {
      {"qemu32", "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\n"},
      {"486", "This kernel requires an x86-64 CPU, but only detected an i486 CPU.\n"},
      {"qemu64,-cmov,-sse2",
       "This kernel requires the following features not present on the CPU:\ncmov sse2 \n"},
  };
  const std::string refusal = "Unable to boot - please use a kernel appropriate for your CPU.\n";
  for (const auto& [cpu, reason] : cases) {
    guest machine({.road = "bios", .cmdline = SERIAL, .cpu = cpu});
    wait_for_setup_die(machine);
    // The whole serial text is compared: the refusal comes before the EDD probe, so no other line
    // may appear.
    EXPECT_EQ(machine.serial(), reason + refusal);
    EXPECT_THAT(machine.text_screen(), HasSubstr(refusal));
  }
}

// The machine needs init_size of usable memory from 16 MiB; a MiB less is refused in figures, and halts.
TEST(Bios, AMachineTooSmallForInitSizeSaysSoAndHalts) {
  const u32 init_size = host::record_at<u32>(host::read_file(built("bootimage")), 0x260);
  // The size rounded up, in MiB: 0x1800001 bytes would count as 25.
  const u64 needed = align_up(init_size, MIB) / MIB;
  const std::string refusal_start = "Too little memory: the boot needs " + std::to_string(needed) +
                                    " MiB of usable memory from 16 MiB (init_size " + host::hex(init_size) +
                                    "), and there are ";
  // The screen breaks the refusal at 80 columns, so blanks and line ends are dropped from both
  // sides before comparing.
  const auto without_spaces = [](std::string text) {
    std::erase_if(text, [](char c) { return c == ' ' || c == '\n'; });
    return text;
  };
  for (const u64 short_by : {u64{1}, needed}) {
    guest machine(
        {.road = "bios", .cmdline = SERIAL, .memory_mib = static_cast<unsigned>(16 + needed - short_by)});
    wait_for_setup_die(machine);
    // The firmware keeps a little of the top for itself.
    const u64 there = short_by == needed ? 0 : needed - short_by - 1;
    const std::string refusal = refusal_start + std::to_string(there) + " MiB.\n";
    EXPECT_EQ(machine.serial(), refusal);
    EXPECT_THAT(without_spaces(machine.text_screen()), HasSubstr(without_spaces(refusal)));
  }
  guest enough({.road = "bios", .cmdline = SERIAL, .memory_mib = static_cast<unsigned>(16 + needed + 1)});
  EXPECT_TRUE(enough.wait_for_report().right);
}

// The image as `make image` makes it, by the command that `make -n` shows, and then the debugging recipe of
// the documents, line by line, with the files that it names for an image of one's own. The kernel is not the
// stand-in, so the stand-in's symbols would not do.
TEST(Bios, TheDebuggingRecipeWorksForAnImageOfOnesOwn) {
  const host::scratch_folder folder;
  test_kernel kernel(noise(70000));
  kernel.relocs = {{place_at(8)}, {}, {}};
  host::write_file(folder / "kernel.elf", kernel.file());
  host::write_file(folder / "kernel.relocs", host::serialize(kernel.relocs));
  // `-n` prints the commands without running them, so the test follows the makefile's own recipe.
  const std::string commands = host::run_checked(
      {"make", "-s", "-n", "-C", SOURCE_FOLDER, std::string("BUILD=") + BUILD_FOLDER, "image",
       "KERNEL=" + (folder / "kernel.elf").string(), "RELOCS=" + (folder / "kernel.relocs").string(),
       "OUT=" + (folder / "own.img").string()});
  // The commands before this one are cut off; the rest run in a shell that exports KERNEL, RELOCS
  // and OUT.
  const size_t packing = commands.find("\"" BUILD_FOLDER "/image/pack-image\"");
  ASSERT_NE(packing, std::string::npos) << commands;
  host::run_checked({"sh", "-c",
                     "KERNEL='" + (folder / "kernel.elf").string() + "' RELOCS='" +
                         (folder / "kernel.relocs").string() + "' OUT='" + (folder / "own.img").string() +
                         "'\n" + "export KERNEL RELOCS OUT\n" + commands.substr(packing)});

  std::string document = host::read_text(SOURCE_FOLDER "/docs/architecture.md");
  document = document.substr(document.find("## Debugging an early hang"));
  // 13 is the length of the text searched for, so `block` is the first character after the opening
  // fence.
  const size_t block = document.find("In gdb:\n\n```\n") + 13;
  const std::string symbols = "build/bootimage.elf";
  // The limit ends a session whose breakpoint is never hit, and -nx keeps a user's own start files
  // out.
  std::vector<std::string> gdb = {"timeout", "60", "gdb", "-batch", "-nx"};
  std::istringstream lines(document.substr(block, document.find("```", block) - block));
  for (std::string line; std::getline(lines, line);) {
    // The document's TCP port becomes a socket in the scratch folder, so runs side by side do not
    // collide.
    if (line == "target remote :1234") line = "target remote " + (folder / "gdb").string();
    if (const size_t at = line.find(symbols); at != std::string::npos)
      line.replace(at, symbols.size(), (folder / "own.img.elf").string());
    gdb.insert(gdb.end(), {"-ex", line});
  }
  // Five words come first and each of the 8 lines adds two. A recipe with more or fewer lines
  // fails here, before a guest is started.
  ASSERT_EQ(gdb.size(), 5 + 2 * 8U);

  // -S holds the processor until gdb continues it, so the breakpoints are in place before it runs.
  // `nokaslr` keeps the kernel at 16 MiB, the 16777216 expected below.
  guest machine(
      {.road = "bios",
       .cmdline = "nokaslr earlyprintk=ttyS0",
       .image = folder / "own.img",
       .qemu_options = {"-S", "-gdb", "unix:" + (folder / "gdb").string() + ",server=on,wait=off"}});
  machine.wait_until("the debugger's socket", [&] { return exists(folder / "gdb"); });
  const std::string seen = host::run_checked(gdb);
  EXPECT_THAT(seen, HasSubstr("Temporary breakpoint 1, boot::load_first_stage_idt ()"));
  EXPECT_THAT(seen, testing::ContainsRegex("Breakpoint 2, boot::prepare_kernel_image \\(bp=0x[0-9a-f]+, "
                                           "output=16777216\\) at ./unpacker/main.cpp"));
  EXPECT_THAT(seen, testing::ContainsRegex("\n#1 +0x[0-9a-f]+ in relocated_entry \\(\\) at ./boot/entry.S"));
}

TEST(BootSector, LoadersOfEveryKindReachTheKernel) {
  const std::string warning = "WARNING: Ancient bootloader, some functionality may be limited!\n";
  // `heap` tells whether the setup code gets a heap from the loader. Without one, the warning
  // comes before the probing message.
  const struct {
    const char* loader;
    bool heap;
  } cases[] = {{"", true},
               {"segment=0x9000 old=1 heap=0 ss=0", false},
               {"segment=0x1237 entry=0 ss=0x5000", true},
               {"segment=0x0800 heap=0x100 ss=0", true}};
  for (auto [loader, heap] : cases) {
    SCOPED_TRACE(loader);
    guest machine({.road = "boot-sector", .cmdline = SERIAL, .loader_options = loader});
    const report seen = machine.wait_for_report();
    EXPECT_TRUE(seen.right) << seen.text;
    EXPECT_EQ(seen["command line"], SERIAL);
    EXPECT_THAT(machine.serial(), StartsWith((heap ? "" : warning) + PROBING));
  }
}

TEST(BootSector, AHookAndABiosMayDoWhatTheyLikeWithTheRegisters) {
  guest machine({.road = "boot-sector", .loader_options = "hook=1 shut_a20=1"});
  EXPECT_EQ(handed_over(machine).screen_info.ext_mem_k, 0xa5a5);
  // The flags as they were when the hook was entered: interrupts had to be on.
  EXPECT_NE(machine.read<u16>(boot_sector_address("flags_at_hook")) & EFLAGS_INTERRUPTS, 0U);
  EXPECT_EQ(machine.read<u16>(boot_sector_address("a20_requests")), 1);
}

TEST(BootSector, MissingSectorsAreNoticed) {
  // The last count stops short of the sector with the signature, so the check has to fail even
  // when just the tail is lacking.
  for (const u64 sectors : {u64{1}, u64{4}, in_setup("setup_signature") / 512 - 1}) {
    guest machine(
        {.road = "boot-sector", .cmdline = SERIAL, .loader_options = "sectors=" + host::hex(sectors)});
    wait_for_setup_die(machine);
    EXPECT_THAT(machine.text_screen(), HasSubstr("\nNo setup signature found...\n"));
    // The check comes before the command line's console is set up, so the message reaches the
    // screen alone.
    EXPECT_EQ(machine.serial(), "");
  }
}

// What the boot sector logged of the characters handed to the BIOS teletype.
std::string teletype_log(guest& machine) {
  const u64 log = boot_sector_address("teletype_log");
  // The log is a 16-bit count followed by that many characters. A count of 0 is not passed on as a
  // read.
  const u16 count = machine.read<u16>(log);
  const host::bytes text = count != 0 ? machine.read(log + sizeof count, count) : host::bytes{};
  return {text.begin(), text.end()};
}

// The screen shows neither the bell nor a carriage return, so the boot sector logs what the BIOS is handed.
TEST(BootSector, TheTeletypeIsHandedEachMessageWhole) {
  const std::string warning = "WARNING: Ancient bootloader, some functionality may be limited!\r\n";
  // A log has to match in full. `debug` adds the first line of the second case, and the warning
  // about the loader comes between it and the probing message.
  const struct {
    const char *loader, *cmdline, *cpu;
    bool boots;
    std::string handed;
  } cases[] = {
      {"sectors=1", "", "max", false, "\aNo setup signature found...\r\n"},
      {"heap=0", "debug", "max", true,
       "early console in setup code\r\n" + warning + "Probing EDD (edd=off to disable)... ok\r\n"},
      {"", "quiet", "qemu32", false,
       "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n"
       "Unable to boot - please use a kernel appropriate for your CPU.\r\n"},
  };
  for (const auto& [loader, cmdline, cpu, boots, handed] : cases) {
    SCOPED_TRACE(loader);
    guest machine({.road = "boot-sector",
                   .cmdline = cmdline,
                   .loader_options = std::string("teletype=1 ") + loader,
                   .cpu = cpu});
    // A guest that is refused never reports, so the end to wait for depends on the case.
    if (boots)
      handed_over(machine);
    else
      wait_for_setup_die(machine);
    EXPECT_EQ(teletype_log(machine), handed);
  }
}

// How many keys the menu sees before it rings its bell depends on their timing, so the bells are not counted.
TEST(BootSector, TheTeletypeIsHandedTheMenuWhole) {
  guest machine(
      {.road = "boot-sector", .cmdline = SERIAL + "quiet", .loader_options = "teletype=1 vid_mode=0x500"});
  open_menu(machine);
  std::string line = machine.wait_for(PROMPT);
  // Backspace is echoed as a step back, a blank and another step back. The 7 is gone, so the mode
  // that arrives is 4.
  for (const auto& [key, echo] : {std::pair{"7", "7"}, {"backspace", "\b \b"}, {"4", "4"}}) {
    machine.monitor(std::string("sendkey ") + key);
    line += echo;
    machine.wait_until(std::string("the echo of ") + key, [&] { return machine.serial() == line; });
  }
  machine.monitor("sendkey ret");
  EXPECT_EQ(handed_over(machine).hdr.vid_mode, 4);

  std::string handed = teletype_log(machine);
  const std::string undefined = "Undefined video mode number: 500\r\n";
  const std::string offer = "Press <ENTER> to see video modes available, " + OFFER;
  ASSERT_THAT(handed, StartsWith(undefined + offer.substr(0, offer.size() - 1) + "\r\n\a"));
  // The log has two characters where `offer` ends in a single line feed, hence the + 1. That is
  // where the bells begin, and the search skips however many there are.
  handed.erase(0, handed.find_first_not_of('\a', undefined.size() + offer.size() + 1));
  EXPECT_THAT(handed,
              StartsWith("Mode: Resolution:  Type: Mode: Resolution:  Type: Mode: Resolution:  Type: \r\n"
                         "0 F00   80x25      VGA   1 F01   80x50      VGA   2 F02   80x43      VGA   \r\n"));
  EXPECT_THAT(handed, testing::EndsWith("\r\n" + PROMPT + "7\b \b4\r\n"));
  for (size_t at = handed.find('\n'); at != std::string::npos; at = handed.find('\n', at + 1))
    EXPECT_EQ(handed.at(at - 1), '\r') << "before the line feed at " << at;
  std::erase(handed, '\r');
  EXPECT_THAT(machine.serial(), HasSubstr(handed)) << "the serial console has the same lines";
}

// Where the boot sector puts the setup segment unless told otherwise.
constexpr u64 SETUP_BASE = 0x20000;

// The record of `bios_intcall`, in the order in which it loads the registers.
struct [[gnu::packed]] bios_record {
  // The fields must stay in this order and without gaps, because guest memory is copied straight
  // into the record. It comes to 44 bytes: eight registers of 4, four segments of 2 and the flags.
  // LOADED below leaves out esp.
  u32 edi, esi, ebp, esp, ebx, edx, ecx, eax;
  u16 gs, fs, es, ds;
  u32 eflags;
};

constexpr u64 TESTED_FLAGS = 0xed5;  // carry, parity, adjust, zero, sign, interrupts, direction, overflow

// The boot sector's BIOS spoils every register and the direction flag when asked for A20 or the size of
// extended memory.
TEST(BootSector, EachBiosCallLoadsItsRecordAndGivesBackTheAnswerAndTheCallersRegisters) {
  stopping_guest machine({.road = "boot-sector", .cmdline = SERIAL, .loader_options = "shut_a20=1 stop=1"});
  const u64 entry = SETUP_BASE + in_setup("bios_intcall");
  // 0xcd is the opcode of INT, and the 0 after it is the number as stored in the file. The code
  // puts the wanted number there before executing it, which the check of interrupt + 1 confirms.
  const u64 interrupt = SETUP_BASE + code_at(setup_file(), {in_setup("bios_intcall"), 0x40}, {0xcd, 0});
  constexpr std::pair<const char*, u32 bios_record::*> LOADED[] = {
      {"RDI", &bios_record::edi}, {"RSI", &bios_record::esi}, {"RBP", &bios_record::ebp},
      {"RBX", &bios_record::ebx}, {"RDX", &bios_record::edx}, {"RCX", &bios_record::ecx},
      {"RAX", &bios_record::eax}};
  constexpr std::pair<const char*, u16 bios_record::*> SEGMENTS[] = {
      {"GS", &bios_record::gs}, {"FS", &bios_record::fs}, {"ES", &bios_record::es}, {"DS", &bios_record::ds}};
  // Collects mismatches and lets the loop go on, so that one run lists those of many calls.
  differences wrong;
  unsigned calls = 0, spoiled = 0;
  // run_to tells which of the places was reached: 0 is another call, and the other is the boot
  // sector's stop, which ends the loop.
  while (machine.run_to({entry, boot_sector_address("stop")}) == 0) {
    const processor_state before = machine.state();
    // On entry EAX holds the interrupt's number, EDX the record to load and ECX the place for the
    // answer, both as offsets in the setup segment.
    const auto in = machine.read<bios_record>(SETUP_BASE + (before["RDX"] & 0xffff));
    const u64 out = before["RCX"] & 0xffff;
    const u64 back = machine.return_place(4);
    const std::string call = "call " + std::to_string(++calls) + " (INT " + host::hex(before["RAX"] & 0xff) +
                             ", AX " + host::hex(in.eax & 0xffff) + ") ";

    machine.run_to(interrupt);
    const processor_state bios = machine.state();
    wrong.check(call + "interrupt", machine.read<u8>(interrupt + 1), before["RAX"] & 0xff);
    for (const auto& [name, field] : LOADED)
      wrong.check(call + "loads " + name, low32(bios[name]), in.*field);
    for (const auto& [name, field] : SEGMENTS)
      wrong.check(call + "loads " + name, bios.segment(name).selector, in.*field);
    wrong.check(call + "loads the flags", bios["RFL"] & TESTED_FLAGS, in.eflags & TESTED_FLAGS);

    // INT n is two bytes long, so this is the first instruction after the BIOS has returned,
    // before the answer is saved.
    machine.run_to(interrupt + 2);
    const processor_state answer = machine.state();
    // Counts answers that leave the direction flag set. At least two at the end show that the
    // spoiling BIOS really was asked.
    spoiled += (answer["RFL"] & EFLAGS_DIRECTION) != 0;
    machine.run_to(back);
    const processor_state after = machine.state();
    for (const auto& [name, unused] : LOADED) wrong.check(call + "keeps " + name, after[name], before[name]);
    // The return has taken its 4-byte address off the stack.
    wrong.check(call + "keeps the stack", after["RSP"], before["RSP"] + 4);
    wrong.check(call + "keeps the flags", after["RFL"], before["RFL"]);
    for (const char* name : {"CS", "DS", "ES", "FS", "GS", "SS"})
      wrong.check(call + "keeps " + name, after.segment(name).selector, before.segment(name).selector);
    // No place for an answer was given, so there is nothing to compare.
    if (out == 0) continue;

    const auto given = machine.read<bios_record>(SETUP_BASE + out);
    for (const auto& [name, field] : LOADED)
      wrong.check(call + "gives " + name, given.*field, low32(answer[name]));
    for (const auto& [name, field] : SEGMENTS)
      wrong.check(call + "gives " + name, given.*field, answer.segment(name).selector);
    wrong.check(call + "gives the flags", given.eflags & 0xfff, answer["RFL"] & 0xfff);
  }
  EXPECT_EQ(wrong.count, 0U) << wrong.text;
  EXPECT_GE(spoiled, 2U);
  // A loop that ended early would find no mismatch either, so a number of calls is demanded.
  EXPECT_GT(calls, 20U);
}

// The boot sector sets the direction flag and leaves rubbish in the upper half of ESP.
TEST(BootSector, CompiledCodeStartsWithItsSegmentsItsStackAndItsDataCleared) {
  const u64 own_stack = in_setup("setup_end") + 0x400;
  // A stack pointer is rounded down to 4, and one that comes to 0 becomes 0xfffc, as with sp=3.
  // Where ss is another segment, the top is the heap's end plus 0x400, rounded down: 0x9002 gives
  // 0x9402 and so 0x9400. 0xfe00 would pass 64 KiB and gives 0xfffc, and no heap gives the
  // program's own stack.
  const struct {
    const char* loader;
    u16 segment;
    u64 top;
  } cases[] = {{"sp=0x9fff", 0x2000, 0x9ffc},        {"sp=3", 0x2000, 0xfffc},
               {"ss=0 heap=0xfe00", 0x2000, 0xfffc}, {"ss=0 heap=0x9002", 0x2000, 0x9400},
               {"ss=0 heap=0", 0x2000, own_stack},   {"segment=0x1237 entry=0 ss=0x5000", 0x1237, 0x9400}};
  for (auto [loader, segment, top] : cases) {
    SCOPED_TRACE(loader);
    stopping_guest machine({.road = "boot-sector", .loader_options = loader});
    const u64 base = u64{segment} * 16;
    machine.run_to(base + in_setup("setup_main"));
    const processor_state& state = machine.state();
    for (const char* name : {"CS", "DS", "ES", "SS"})
      EXPECT_EQ(state.segment(name).selector, segment) << name;
    // The call to setup_main has pushed a 4-byte return address.
    EXPECT_EQ(state["RSP"], top - 4);
    EXPECT_EQ(state["RFL"] & (EFLAGS_DIRECTION | EFLAGS_INTERRUPTS), EFLAGS_INTERRUPTS);
    // From _bss to setup_end is the data that must be zero before compiled code runs.
    const u64 data = in_setup("_bss");
    EXPECT_THAT(machine.read(base + data, in_setup("setup_end") - data), testing::Each(0));
  }
}

TEST(BootSector, The32BitEntryFindsTheStateThatTheProtocolPromises) {
  guest machine({.road = "boot-sector", .loader_options = "segment=0x9000 stop=1"});
  const std::string registers = machine.wait_for_halt();
  EXPECT_EQ(register_value(registers, "EAX"), boot_sector_address("stop"));
  for (const char* name : {"EBX", "ECX", "EDX", "EDI", "EBP", "LDT"})
    EXPECT_EQ(register_value(registers, name), 0U);
  // ESP is linear by now: 0x90000 for the segment plus an offset just under 0x9200. Rounding up
  // allows for what is still on the stack.
  EXPECT_EQ(align_up(register_value(registers, "ESP"), 0x100), 0x99200U);
  EXPECT_EQ(machine.read<boot_params>(register_value(registers, "ESI")).hdr.header, SETUP_HEADER_MAGIC);
  const processor_state state = parse_processor_state(registers);
  // Selector, base, limit and attributes. Base 0 and limit 0xffffffff make flat segments over 4
  // GiB. In the table below, the GDT's limit of 0x27 covers five descriptors of 8 bytes, the last
  // being selector 0x20 for TR.
  constexpr segment_state DATA = {0x18, 0, 0xffffffff, 0xcf9300};
  for (const auto& [name, segment] :
       std::map<std::string, segment_state>{{"CS", {0x10, 0, 0xffffffff, 0xcf9b00}},
                                            {"DS", DATA},
                                            {"ES", DATA},
                                            {"FS", DATA},
                                            {"GS", DATA},
                                            {"SS", DATA},
                                            {"TR", {0x20, 0x1000, 0x67, 0x8900}},
                                            {"GDT", {0, 0x90000 + in_setup_named("setup_gdt"), 0x27, 0}},
                                            {"IDT", {0, 0, 0, 0}}})
    EXPECT_EQ(state.segment(name), segment) << name << " in\n" << registers;
  EXPECT_EQ(state["CR0"] & (bit(31) | bit(0)), bit(0));  // paging off, protection on
  EXPECT_EQ(state["A20"], 1U);
  EXPECT_THAT(machine.monitor("info pic"), testing::AllOf(HasSubstr("imr=fb"), HasSubstr("imr=ff")));
}

// The part of the default segment above the program's data that has been written to.
std::pair<u64, u64> used_memory(guest& machine) {
  // Works because memory starts out filled with UNUSED_MEMORY. The first value returned is the
  // offset of the lowest byte that differs, the second is one past the highest. A written byte
  // equal to the filler is not seen.
  const host::bytes segment = machine.read(0x20000, 64 * KIB);
  const auto used = [](u8 byte) { return byte != UNUSED_MEMORY; };
  return {std::find_if(segment.data() + in_setup("setup_end"), &segment.back(), used) - segment.data(),
          segment.rend() - std::find_if(segment.rbegin(), segment.rend(), used)};
}

TEST(BootSector, TheStackStartsWhereTheLoadersWordsPutIt) {
  const u64 own_stack = in_setup("setup_end") + 0x400;
  // 0xfc00 plus 0x400 is exactly 64 KiB, which no longer fits 16 bits, so the top is 0xfffc. A
  // heap end of 0x4000 is not used, and the result is the same as without a heap.
  const std::pair<const char*, u64> cases[] = {{"sp=0x9fff", 0x9ffc},
                                               {"sp=0", 0xfffc},
                                               {"sp=3", 0xfffc},
                                               {"ss=0 heap=0x9002", 0x9400},
                                               {"ss=0 heap=0xfc00", 0xfffc},
                                               {"ss=0 heap=0xfe00", 0xfffc},
                                               {"ss=0 heap=0", own_stack},
                                               {"ss=0 heap=0x4000", own_stack}};
  for (auto [loader, top] : cases) {
    guest machine({.road = "boot-sector", .loader_options = std::string("stop=1 ") + loader});
    machine.wait_for_halt();
    EXPECT_EQ(used_memory(machine).second, top) << loader;
  }
}

// The margin is for BIOSes that need more stack than this one.
TEST(BootSector, TheLongestWayThroughLeavesAQuarterOfTheSmallestStackUnused) {
  // With no heap and a foreign ss the stack is the program's own 0x400 bytes, so the limit of
  // 0x300 below leaves the quarter.
  guest machine(
      {.road = "boot-sector", .cmdline = SERIAL, .loader_options = "stop=1 ss=0 heap=0 vid_mode=0x500"});
  open_menu(machine);
  type_line(machine, "scan");
  type_line(machine, "6");
  machine.wait_until("the 32-bit entry", [&] {
    // The halt at `stop` is one byte, so EIP rests one past it.
    return register_value(machine.monitor("info registers"), "EIP") == boot_sector_address("stop") + 1;
  });
  const auto [lowest, top] = used_memory(machine);
  EXPECT_LE(top - lowest, 0x300U);
}

}  // namespace
}  // namespace boot::test
