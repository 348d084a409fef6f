// Load options, the command line made of them, the stub's own options, and its messages.
#include "efistub/options.h"

#include "efistub/print.h"
#include "efistub/soft_reserve.h"
#include "tests/host/stub/stub.h"

namespace boot::test {
namespace {

using namespace std::string_literals;

// Runs the stub on a fake firmware and compares what it leaves behind: the command line, the
// option globals and the console text. Load options go in through the firmware and come back out
// of its allocation ledger, while the stub's own options are read from globals after a boot with a
// loader's block. The printer tests call the print functions directly, inside a run. Each case
// builds a new firmware, so its console holds that case alone.
SUITE_AT_BOTH_WIDTHS(Options);

// The length comes from the allocation, less the terminator, so a block of the wrong size or a
// stray NUL shows in the comparison.
std::string cmdline_from(firmware& on, host::byte_span options) {
  on.set_load_options(options);
  const u64 address = cmdline_address(handed_over(on));
  return {pointer_to<char>(address), on.allocations.at(address).size - 1};
}

TEST_P(Options, TheCommandLineIsTheFirstLineInUtf8) {
  const std::u16string units(2000, 'a');
  const std::string letters(2000, 'a');
  // 2047 letters and the terminator still fit; with 2048 there is no break to fall back to, so
  // nothing is kept. Longer text is cut at a tab or space, but not at a space inside quotes or a
  // no-break space, which is why those rows keep just "x".
  const struct {
    std::u16string options;
    std::string cmdline;
    bool cut = false;
  } cases[] = {
      {u"", ""},
      {u"a\nb", "a"},
      {u"a\0b"s, "a"},
      {u"\u00e9\u20ac\U0001f600", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {{0xd800, 'A', 0xdc00, 0xd800}, "\xef\xbf\xbd"s + "A\xef\xbf\xbd"},
      {units + units.substr(0, 47), letters + letters.substr(0, 47)},
      {units + units.substr(0, 48), "", true},
      {units + u"\t" + units, letters, true},
      {u"x \"" + units + u" " + units + u"\"", "x", true},
      {u"x " + units + u"\u00a0" + units, "x", true},
  };
  for (const auto& [options, cmdline, cut] : cases) {
    firmware on(GetParam());
    EXPECT_EQ(cmdline_from(on, fake::utf16_bytes(options)), cmdline);
    EXPECT_EQ(on.console(), cut ? error_line("Command line is too long: truncated to " +
                                             std::to_string(cmdline.size()) + " bytes")
                                : "");
  }
}

TEST_P(Options, AWholeBootEntryIsUnwrappedOnlyIfItIsWellFormed) {
  // The path has an odd length, so the optional data is not aligned.
  const bytes entry{9, 1, 0, 0, 9, 0, 'D', 0, 0, 0, 1, 1, 5, 0, 0, 0xff, 0xff, 4, 0, 'o', 0, 'k', 0, '!'};
  // In turn: another attribute bit, a path list one byte shorter than its nodes, a node length of
  // zero, one that runs past the list, and an end node with another subtype.
  const struct {
    unsigned offset;
    u8 value;
  } damages[] = {{0, 2}, {4, 8}, {12, 0}, {12, 200}, {16, 1}};
  {
    firmware on(GetParam());
    const fake::measurer measurer(on, fake::measurer::tpm);
    // The optional data starts at byte 19 (4 + 2 + 4 + 9). Its fifth byte, '!', is half a unit and
    // is dropped.
    EXPECT_EQ(cmdline_from(on, entry), "ok");
    EXPECT_EQ(measurer.events.at(0).data, entry);  // what the firmware gave, before it is unwrapped
    EXPECT_EQ(on.console(), warning_line("[Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor") +
                                warning_line("[Firmware Bug]: Using OptionalData as a workaround"));
  }
  for (auto [offset, value] : damages) {
    firmware on(GetParam());
    bytes damaged = entry;
    damaged[offset] = value;
    // An entry left wrapped is read as text from its attributes: bytes 9, 1 are U+0109, which is
    // c4 89 in UTF-8.
    EXPECT_THAT(cmdline_from(on, damaged), testing::StartsWith("\xc4")) << offset;
    EXPECT_EQ(on.console(), "");
  }
}

std::string settings() {
  std::string text = "level=" + std::to_string(stub_log_level);
  // The encryption option has three states, and zero adds no word.
  for (auto [set, name] : {std::pair{stub_opt_nokaslr, " nokaslr"},
                           {stub_opt_noinitrd, " noinitrd"},
                           {stub_opt_no5lvl, " no5lvl"},
                           {stub_opt_nochunk, " nochunk"},
                           {stub_opt_nosoftreserve, " nosoftreserve"},
                           {stub_opt_disable_early_pci_dma, " nodma"},
                           {stub_opt_mem_encrypt > 0, " encrypt"},
                           {stub_opt_mem_encrypt < 0, " plain"}})
    if (set) text += name;
  return layout_option_found != nullptr ? text + " " + layout_option_found : text;
}

TEST(StubOptions, LaterWordsOverrideEarlierOnes) {
  // A second efi= clears nochunk and nosoftreserve but keeps nodma, and no_disable_early_pci_dma
  // wins even when written first. In the padded row 2042 spaces leave room for 5 of 2047
  // characters, so "quietly" is read as "quiet".
  const struct {
    std::string cmdline;
    const char* settings;
  } cases[] = {
      {" nokaslr=1 noinitrd no5lvl efi mem_encrypt", "level=5 nokaslr noinitrd no5lvl"},
      {"efi=nochunk,nosoftreserve,disable_early_pci_dma,debugger", "level=5 nochunk nosoftreserve nodma"},
      {"quiet efi=nochunk,nosoftreserve,disable_early_pci_dma efi=debug", "level=10 nodma"},
      {"efi=debug,no_disable_early_pci_dma,disable_early_pci_dma quiet", "level=4"},
      {"mem_encrypt=off,on mem_encrypt=maybe", "level=5 encrypt"},
      {"mem_encrypt=on mem_encrypt=off", "level=5 plain"},
      {"--=x quiet -- nokaslr", "level=4"},
      {std::string(2042, ' ') + "quietly", "level=4"},
      {"hugepages=1\tmem=1G", "level=5 mem="},
      {"vmem=1 mem=1G", "level=5"},
      {"memmap=1G hugepages=1", "level=5 memmap="},
      {"x hugepages=1", "level=5 hugepages="},
  };
  for (const auto& [cmdline, expected] : cases) {
    firmware on(64);
    handed_over(on, on.loader_block(cmdline.c_str()));
    EXPECT_EQ(settings(), expected) << cmdline;
  }
}

TEST(Printer, FiltersByLevelAndReportsWhatWasCut) {
  const std::string long_text(255, 'x');
  // Level 4 is below the default of 5 and shows; 5 does not. The result leaves out the prefix, and
  // is -1 once text passes 255 characters.
  const struct {
    std::string format;
    std::string shown;
    int result;
  } cases[] = {
      {"\0014%d", "EFI stub: 42", 2}, {"\0015%d", "", 0},
      {"\001c%d", "42", 2},           {"\0018", "\0018", 2},
      {long_text, long_text, 255},    {long_text + "y", long_text + "[Message truncated]\n", -1},
  };
  for (const auto& each : cases) {
    firmware on(64);
    on.run([&] { EXPECT_EQ(efi_stub_print(each.format.c_str(), 42), each.result); });
    EXPECT_EQ(on.console(), each.shown);
  }
}

TEST(Printer, ConvertsToUtf16InWholeCharacters) {
  // Malformed bytes each become one unit. A piece ends once it holds 126 units, but a surrogate
  // pair begun at 125 is completed, giving 127.
  const struct {
    std::string text;
    std::vector<std::u16string> pieces;
  } cases[] = {
      {"", {}},
      {"a\r\n\xc3\xa9\xe2\x82\xac", {u"a\r\r\n\u00e9\u20ac"}},
      {"\xc0\x80\xe9z\xed\xa0\x80\xf4\x90\x80\x80\xff\xe2\x82",
       {{0xc0, 0x80, 0xe9, 'z', 0xed, 0xa0, 0x80, 0xf4, 0x90, 0x80, 0x80, 0xff, 0xe2, 0x82}}},
      {std::string(125, 'a') + "\xf0\x9f\x98\x80" + std::string(127, 'b'),
       {std::u16string(125, 'a') + u"\U0001f600", std::u16string(126, 'b'), u"b"}},
  };
  for (const auto& each : cases) {
    firmware on(64);
    on.run([&] { console_out_utf8(each.text.c_str()); });
    EXPECT_EQ(on.console_writes, each.pieces);
  }
}

}  // namespace
}  // namespace boot::test
