// Strings, numbers, the command line and the processor probe.
#include <gmock/gmock.h>

#include <cstring>

#include "tests/fakes/loader.h"
#include "unpacker/cpu_features.h"
#include "unpacker/memcpy.h"
#include "unpacker/params.h"
#include "unpacker/runtime/arguments.h"
#include "unpacker/runtime/cmdline.h"
#include "unpacker/runtime/ctype.h"
#include "unpacker/runtime/number.h"
#include "unpacker/runtime/room.h"

namespace boot {
namespace {

using fake::cpu;

TEST(Strings, CompareAsUnsignedBytes) {
  EXPECT_EQ(memcmp("ab", "ac", 1), 0);
  // memcmp tells just equal from different: the result is 1 although 'b' comes before 'c'.
  EXPECT_EQ(memcmp("ab", "ac", 2), 1);
  EXPECT_EQ(strcmp("a", ""), 97);
  // strcmp returns the difference of the bytes, 127 - 255 = -128. Read as signed characters, they
  // would give 127 + 1 = 128.
  EXPECT_EQ(strcmp("\x7f", "\xff"), -128);
  EXPECT_EQ(strncmp("ab", "ac", 1), 0);
  // Equal strings end the comparison at their terminator, before the limit of 5 is reached.
  EXPECT_EQ(strncmp("a", "a", 5), 0);
  // strncmp returns 1 or -1, not the difference. As an unsigned byte 0x80 is above 'c'; as a
  // signed one it would be below.
  EXPECT_EQ(strncmp("\x80", "c", 5), 1);
  EXPECT_EQ(strncmp("a", "ab", 5), -1);
}

TEST(Strings, AreSearched) {
  const char* text = "aab";
  EXPECT_EQ(strstr(text, "ab"), text + 1);
  // An empty needle is found at the start of the text.
  EXPECT_EQ(strstr(text, ""), text);
  EXPECT_EQ(strstr(text, "aabb"), nullptr);
  EXPECT_EQ(strstr("", "a"), nullptr);
  // The terminator counts as part of the string that strchr searches.
  EXPECT_EQ(strchr(text, '\0'), text + 3);
  EXPECT_EQ(strchr(text, 'c'), nullptr);
  // The limit wins when it is shorter than the string, here 2 against 3.
  EXPECT_EQ(strnlen(text, 2), 2U);
  EXPECT_EQ(strnlen(text, 4), 3U);
}

TEST(Strings, MemcpySurvivesOverlapAndWarnsOnlyWhenItCopiesUpwards) {
  const fake::loader machine;
  fake::loader::start_console();
  char text[] = "0123456789ab";
  // The ranges overlap, but the target lies below the source, so copying upwards from the start is
  // correct and no warning is due.
  memcpy(text, text + 1, 10);
  EXPECT_STREQ(text, "123456789aab");
  // The target begins exactly where the six source bytes end, so nothing overlaps.
  memcpy(text + 6, text, 6);
  memcpy(text, text, 4);
  EXPECT_STREQ(text, "123456123456");
  // Checked before the next copy, because the console keeps what was printed so far.
  EXPECT_EQ(machine.console(), "");
  // The target lies one byte above the source. A plain forward copy would read bytes that it had
  // just written and spread the first '1' through the text.
  memcpy(text + 1, text, 10);
  EXPECT_STREQ(text, "112345612346");
  EXPECT_EQ(machine.console(), fake::warning_text("Avoiding potentially unsafe overlapping memcpy()!"));
}

TEST(CharacterClasses, AgreeWithTheCLibraryOnAsciiAndCoverLatin1) {
  for (int c = 0; c < 0x80; c++) {
    // The C library's tests return any nonzero value for true, so each result is turned into the
    // table's own bit.
    const auto flag_if = [](int test, int flag) { return test != 0 ? flag : 0; };
    // Digits have a bit of their own, so the hexadecimal bit goes just to the letters: 'A' is 0x41
    // and '7' is 4. The space has two bits, 0xa0.
    EXPECT_EQ(_ctype.classes[c], flag_if(isupper(c), 1) | flag_if(islower(c), 2) | flag_if(isdigit(c), 4) |
                                     flag_if(iscntrl(c), 8) | flag_if(ispunct(c), 0x10) |
                                     flag_if(isspace(c), 0x20) | flag_if(isxdigit(c) && isalpha(c), 0x40) |
                                     flag_if(c == ' ', 0x80))
        << c;
  }
  // The values at the edges of each run: nothing up to 0x9f, the no-break space like a space, then
  // signs, capitals and small letters. 0xd7, the multiplication sign, sits among the capitals as
  // punctuation.
  const std::pair<u8, u8> latin1[] = {{0x9f, 0}, {0xa0, 0xa0}, {0xbf, 0x10}, {0xd7, 0x10},
                                      {0xde, 1}, {0xdf, 2},    {0xff, 2}};
  for (auto [c, classes] : latin1) EXPECT_EQ(_ctype.classes[c], classes) << +c;
}

TEST(Numbers, TakeTheirBaseFromThePrefixAndASuffixFromMemparse) {
  // With base 0, "0x" counts as a prefix just when a hexadecimal digit follows, so "0xg" is an
  // octal 0 that stops at the x. Digits go before suffixes, so the E of "0x1E" belongs to the
  // number, and one suffix at most is taken, leaving the k of "2Ek". The lenient conversion wraps:
  // 2^64 + 1 becomes 1.
  const struct {
    const char* text;
    int base;  // -1: memparse
    u64 value;
    const char* rest;
  } cases[] = {
      {"0x1g", 0, 1, "g"},     {"0xg", 0, 0, "xg"},       {"019", 0, 1, "9"},
      {"0X", 16, 0, ""},       {"fF:", 16, 255, ":"},     {"18446744073709551617", 10, 1, ""},
      {"4k", -1, 4096, ""},    {"1G,x", -1, GIB, ",x"},   {"3X", -1, 3, "X"},
      {"0x1E", -1, 30, ""},    {"2Ek", -1, bit(61), "k"}, {"1\x10", -1, 1, "\x10"},
      {"5m", -1, 5 * MIB, ""}, {"1T", -1, bit(40), ""},   {"3p", -1, 3 * bit(50), ""},
  };
  for (auto [text, base, value, rest] : cases) {
    const char* end;
    EXPECT_EQ(base < 0 ? memparse(text, &end) : simple_strtoull(text, &end, base), value) << text;
    EXPECT_STREQ(end, rest) << text;
  }
}

TEST(Numbers, TheStrictConversionTakesOnlyAWholeNumber) {
  // A value that no valid case produces, to show that a failed conversion leaves the caller's
  // variable alone.
  constexpr u64 UNTOUCHED = 77;
  // One leading plus and one final newline are accepted. -22 means that the text is not a number
  // and -34 that it does not fit 64 bits; overflow is reported even if a stray character follows
  // the digits.
  const struct {
    const char* text;
    int result;
    u64 value;
  } cases[] = {
      {"+12\n", 0, 12},
      {"18446744073709551615", 0, U64_MAX},
      {"12\n\n", -22, UNTOUCHED},
      {"12 ", -22, UNTOUCHED},
      {"+", -22, UNTOUCHED},
      {"-1", -22, UNTOUCHED},
      {"18446744073709551616", -34, UNTOUCHED},
      {"99999999999999999999x", -34, UNTOUCHED},
  };
  for (auto [text, result, value] : cases) {
    u64 stored = UNTOUCHED;
    EXPECT_EQ(kstrtoull(text, 10, &stored), result) << text;
    EXPECT_EQ(stored, value) << text;
  }
}

TEST(Arguments, AreSplitInPlace) {
  // A null value means that there was no equals sign, an empty one that nothing came after it.
  // Just the first equals sign splits, and one at the very start does not split at all. Quotes
  // keep spaces together and are dropped around a parameter or value.
  const struct {
    const char *list, *param, *value, *rest;
  } cases[] = {
      {"quiet", "quiet", nullptr, ""},
      {"k=v=w \t\xa0z", "k", "v=w", "z"},
      {"a=", "a", "", ""},
      {"a=\"b c\" d", "a", "b c", "d"},
      {"\"x y\"", "x y", nullptr, ""},
      {"\"a=b c\" d", "a", "b c", "d"},
      {"=\"x\"", "=\"x\"", nullptr, ""},
      {"\"", "", nullptr, ""},
      {"a=\"", "a", "", ""},
  };
  for (auto [list, param, value, rest] : cases) {
    // The split writes terminators into the text, so it needs a writable copy, terminator
    // included. The results point into that copy.
    std::vector<char> copy(list, list + strlen(list) + 1);
    char *found_param, *found_value;
    EXPECT_STREQ(next_arg(copy.data(), &found_param, &found_value), rest) << list;
    EXPECT_STREQ(found_param, param) << list;
    EXPECT_STREQ(found_value, value) << list;
  }
}

TEST(Arguments, AnOptionMustBeAWholeItem) {
  // The option may be first, last or after an empty item, and a longer item that starts with it,
  // such as "only", must not end the search.
  for (const char* list : {"on", "foo,on", "only,on,bar", ",on"})
    EXPECT_TRUE(parse_option_str(list, "on")) << list;
  // "won," and "foo,onx" contain the option just as part of an item.
  for (const char* list : {"", "only", "foo,onx", "won,", "o,n"})
    EXPECT_FALSE(parse_option_str(list, "on")) << list;
}

TEST(CommandLine, TheLastValueWins) {
  // Control characters separate words as spaces do, so the tab starts a new option and \x01 ends
  // the value "b". The byte 0x80 and a second equals sign belong to the value.
  const struct {
    const char* line;
    // The full length of the value even when the buffer is too small: ten characters are reported
    // while seven and the terminator are stored. It is -1 if the option is absent.
    int length;
    const char* value;
  } cases[] = {
      {"opt=longer\topt=b\x01z", 1, "b"}, {"opt=0123456789", 10, "0123456"}, {"opt=1 opt=", 0, ""},
      {"opt optx=1 xopt=1 op=1", -1, ""}, {"o opt=\x80=", 2, "\x80="},
  };
  for (auto [line, length, value] : cases) {
    const fake::loader machine(line);
    // Filled beforehand, so a missing option shows that the buffer is made an empty string in that
    // case too.
    char buffer[8] = "rubbish";
    EXPECT_EQ(boot_cmdline_value_lookup("opt", buffer, sizeof buffer), length) << line;
    EXPECT_STREQ(buffer, value) << line;
  }
}

TEST(CommandLine, AFlagIsAWholeWord) {
  fake::loader machine("opt=1 optx op opt opt");
  // Positions count from 1 and the first match is returned. "opt=1 ", "optx " and "op " take 6 + 5
  // + 3 = 14 characters, so the first whole "opt" is at 15.
  EXPECT_EQ(boot_cmdline_flag_lookup("opt"), 15);
  EXPECT_EQ(boot_cmdline_flag_lookup("opt=1"), 1);
  EXPECT_EQ(boot_cmdline_flag_lookup("o"), 0);
  EXPECT_EQ(boot_cmdline_flag_lookup(""), 0);
  // With a buffer of size 0 nothing is stored, and the length is still returned.
  EXPECT_EQ(boot_cmdline_value_lookup("opt", nullptr, 0), 1);
  machine.set_cmdline(nullptr);
  // -1 says that there is no command line, while 0 says that the word is not in it.
  EXPECT_EQ(boot_cmdline_flag_lookup("opt"), -1);
  EXPECT_EQ(boot_cmdline_value_lookup("opt", nullptr, 8), -1);
}

TEST(CommandLine, EndsWithItsWindow) {
  const fake::loader machine;
  // The window is 64 KiB long and starts at the line's address rounded down to 16 bytes. For
  // 0x10004 it ends at 0x1ffff.
  std::fill_n(&cpu().low_memory[0x10000], 0x10000, ' ');
  host::overwrite(cpu().low_memory, 0x1fffd, host::bytes_of("optional"));
  // Just the "opt" of "optional" fits before the window ends, and the end counts as the end of a
  // word. The word is at offset 0xfffd and the line starts at offset 4, counted from 1.
  EXPECT_EQ(cmdline_flag_lookup(0x10004, "opt"), 0xfffd - 4 + 1);
  // This window starts 16 bytes later, so it takes in the rest of "optional" and the word no
  // longer matches.
  EXPECT_EQ(cmdline_flag_lookup(0x10010, "opt"), 0);
}

TEST(CpuProbe, ReadsEveryWordOnce) {
  const fake::loader machine;
  // EM and TS would get in the way of testing the coprocessor, so the probe clears them and keeps
  // the other bits; 1 remains at the end.
  cpu().cr0 = CR0_EM | CR0_TS | 1;
  cpu().add_rdrand();
  cpu().add_five_levels();
  cpu().cpuid[{0x80000000, 0}].eax = 0x8000001f;
  cpu().cpuid[{0x80000001, 0}].ecx = 2;
  cpu().cpuid[{0x8000001f, 0}].ebx = bit(31);
  // A feature's number is its word times 32 plus its bit. These fall in different words, so each
  // has to be filled from its own CPUID output: 158 is word 4, bit 30.
  for (const int feature : {4, 32 + 29, 158, 6 * 32 + 1, 260, 16 * 32 + 16})
    EXPECT_TRUE(has_cpu_feature(feature)) << feature;
  // Taken after the first questions have run the probe. Asking for another feature must not
  // execute CPUID again, even if the answer is no.
  const unsigned count = cpu().cpuid_count;
  EXPECT_FALSE(has_cpu_feature(159));
  EXPECT_EQ(cpu().cpuid_count, count);
  EXPECT_EQ(cpu().cr0, 1U);

  cpu_features found{};
  read_cpu_features(found);
  // The vendor is twelve characters, so the length is given here and no terminator is relied on.
  EXPECT_EQ(std::string(found.vendor, 12), "GenuineIntel");
  EXPECT_EQ(std::tuple(found.level, found.family, found.model), std::tuple(6, 6, 0x9e));
}

// A range whose highest leaf is out of all proportion is taken as absent. The extended model counts only from
// family 6 on.
TEST(CpuProbe, TrustsOnlyPlausibleLeafRanges) {
  // The last leaf that is believed is 0xffff above the start of its range, and one more makes the
  // range absent. A highest leaf of 0 or 0x80000000 leaves out the next leaf, which holds the
  // flags. Signature 0x905e0 is family 5, so its extended model 9 is ignored and the model is 0xe;
  // in family 6 it would be 0x9e.
  const struct {
    u32 highest_basic, highest_extended, signature;
    bool basic, extended;
    int model;
  } cases[] = {
      {0xffff, 0x8000ffff, 0x000905e0, true, true, 0xe},
      {0x10000, 0x80010000, 0x000906e0, false, false, 0},
      {0, 0x80000000, 0x000906e0, false, false, 0},
  };
  for (auto [highest_basic, highest_extended, signature, basic, extended, model] : cases) {
    const fake::loader machine;
    cpu().cpuid[{0, 0}].eax = highest_basic;
    cpu().cpuid[{0x80000000, 0}].eax = highest_extended;
    cpu().cpuid[{1, 0}].eax = signature;
    cpu_features found{};
    read_cpu_features(found);
    EXPECT_EQ(found.has(FEATURE_TSC), basic) << std::hex << highest_basic;
    EXPECT_EQ(found.model, model) << std::hex << highest_basic;
    EXPECT_EQ(found.has(32 + 29), extended) << std::hex << highest_extended;
  }
}

TEST(CpuProbe, WithoutCpuidFindsOnlyTheCoprocessor) {
  for (const bool fpu : {false, true}) {
    const fake::loader machine;
    // CPUID is recognised by whether the ID flag in EFLAGS can be changed, so fixing that flag
    // takes the instruction away.
    cpu().changeable_flags &= ~EFLAGS_ID;
    cpu().has_fpu = fpu;
    // The coprocessor is probed directly, so it is found without CPUID.
    EXPECT_EQ(has_cpu_feature(FEATURE_FPU), fpu);
    EXPECT_FALSE(has_cpu_feature(FEATURE_TSC));
  }
}

// The memory from the kernel's address must hold init_size, in one stretch that entries of any order may
// split.
TEST(BootRoom, IsTheUsableStretchFromTheKernelsAddress) {
  constexpr e820_type RAM = E820_TYPE_RAM, RESERVED = E820_TYPE_RESERVED, ACPI = E820_TYPE_ACPI;
  const struct {
    const char* name;
    // The kernel starts at this address rounded up to the alignment, but not below 16 MiB:
    // 0x2100000 becomes 0x2200000 with 2 MiB and stays as it is with 4096.
    u64 load_address;
    u32 alignment;
    std::vector<boot_e820_entry> map;
    // `usable` runs from the start to the first byte that no usable entry covers. RAM from 1 to 18
    // MiB gives 2 MiB, even if more begins one byte past that end. An entry whose end would
    // overflow is cut off at U64_MAX.
    u64 start, usable;
  } cases[] = {
      {"one stretch",
       MIB,
       2 * MIB,
       {{0, 0x9fc00, RAM}, {MIB, 19 * MIB - 0x20000, RAM}},
       16 * MIB,
       4 * MIB - 0x20000},
      {"split, in any order",
       MIB,
       2 * MIB,
       {{18 * MIB, 12 * MIB, RAM}, {MIB, 17 * MIB, RAM}},
       16 * MIB,
       14 * MIB},
      {"overlapping", MIB, 2 * MIB, {{MIB, 20 * MIB, RAM}, {15 * MIB, 10 * MIB, RAM}}, 16 * MIB, 9 * MIB},
      {"up to a hole",
       MIB,
       2 * MIB,
       {{MIB, 17 * MIB, RAM}, {18 * MIB, MIB, RESERVED}, {19 * MIB, GIB, RAM}},
       16 * MIB,
       2 * MIB},
      {"up to a gap", MIB, 2 * MIB, {{MIB, 17 * MIB, RAM}, {18 * MIB + 1, GIB, RAM}}, 16 * MIB, 2 * MIB},
      {"only usable memory counts", MIB, 2 * MIB, {{MIB, 15 * MIB, RAM}, {16 * MIB, GIB, ACPI}}, 16 * MIB, 0},
      {"ending where the kernel starts", MIB, 2 * MIB, {{MIB, 15 * MIB, RAM}}, 16 * MIB, 0},
      {"starting just past it", MIB, 2 * MIB, {{16 * MIB + 1, GIB, RAM}}, 16 * MIB, 0},
      {"to the end of the address space", MIB, 2 * MIB, {{MIB, U64_MAX, RAM}}, 16 * MIB, U64_MAX - 16 * MIB},
      {"loaded higher", 0x2100000, 2 * MIB, {{MIB, GIB, RAM}}, 0x2200000, GIB + MIB - 0x2200000},
      {"loaded higher, less aligned", 0x2100000, 4096, {{MIB, GIB, RAM}}, 0x2100000, GIB + MIB - 0x2100000},
  };
  for (const auto& [name, load_address, alignment, map, start, usable] : cases) {
    boot_params bp{};
    bp.hdr.kernel_alignment = alignment;
    // The same need for each row, so the rows fall on both sides of it.
    bp.hdr.init_size = 5 * MIB;
    bp.e820_entries = map.size();
    std::ranges::copy(map, bp.e820_table);
    const boot_room room = boot_room_for(bp, load_address);
    EXPECT_EQ(room.start, start) << name;
    EXPECT_EQ(room.needed, 5 * MIB) << name;
    EXPECT_EQ(room.usable, usable) << name;
    EXPECT_EQ(room.enough(), usable >= 5 * MIB) << name;
  }
}

TEST(BootRoom, IsEnoughExactlyAndItsFiguresNeverLookEqualWhenShort) {
  boot_params bp{};
  bp.hdr.kernel_alignment = 2 * MIB;
  // About 4.7 MiB, a size that rounds to different whole numbers up and down.
  bp.hdr.init_size = 0x4b7000;
  EXPECT_TRUE(boot_room_for(bp, MIB).enough()) << "without a map nothing is known";
  bp.e820_entries = 1;
  // Ends exactly init_size bytes past 16 MiB; taking one byte away below makes it too short.
  bp.e820_table[0] = {MIB, 15 * MIB + 0x4b7000, E820_TYPE_RAM};
  EXPECT_TRUE(boot_room_for(bp, MIB).enough());
  bp.e820_table[0].size--;
  const boot_room short_room = boot_room_for(bp, MIB);
  EXPECT_FALSE(short_room.enough());
  // The need is rounded up and the usable size down, so a shortage of one byte reads as 5 against
  // 4 and not as two equal figures.
  EXPECT_EQ(mib_needed(short_room), 5U);
  EXPECT_EQ(mib_usable(short_room), 4U);
  bp.hdr.init_size = 4 * MIB;
  // An exact number of MiB is not rounded up any further.
  EXPECT_EQ(mib_needed(boot_room_for(bp, MIB)), 4U);

  // The table holds 128 entries, whatever the count says: the bytes after it would continue the stretch.
  bp.hdr.init_size = 0x4b7000;
  bp.e820_entries = 200;
  bp.e820_table[127] = {16 * MIB, GIB, E820_TYPE_RAM};
  // It adjoins the last entry of the table, so reading it would give 2 GiB instead of 1.
  const boot_e820_entry beyond{16 * MIB + GIB, GIB, E820_TYPE_RAM};
  std::memcpy(reinterpret_cast<u8*>(&bp) + offsetof(boot_params, e820_table) + sizeof bp.e820_table, &beyond,
              sizeof beyond);
  EXPECT_EQ(boot_room_for(bp, MIB).usable, GIB);
}

// A block whose e820 table holds `count` entries, reserved ones first and `last` at its end, and a chain of
// nodes that lie in host memory one after the other, as many as the test adds.
struct chained_table {
  boot_params bp{};
  // Given its full size at once and not resized, because the nodes are linked by their addresses
  // in it.
  std::vector<u8> memory = std::vector<u8>(64 * KIB);
  size_t used = 0;
  setup_data* tail = nullptr;

  chained_table(unsigned count, const std::vector<boot_e820_entry>& last) {
    bp.hdr.kernel_alignment = 2 * MIB;
    bp.hdr.init_size = 8 * MIB;
    bp.e820_entries = count;
    // The fillers lie in the first 512 KiB, far below the kernel's start, so they use up entries
    // without touching the stretch.
    for (unsigned i = 0; i < min(count, E820_TABLE_ENTRIES); i++)
      bp.e820_table[i] = {i * PAGE_SIZE, PAGE_SIZE, E820_TYPE_RESERVED};
    // Overwrites the final fillers: two entries in a table of 128 take places 126 and 127. `last`
    // must not hold more entries than the table.
    std::ranges::copy(last, bp.e820_table + min(count, E820_TABLE_ENTRIES) - last.size());
  }

  // `extra` lengthens the node's data beyond its entries, which gives a node of another type some
  // data of its own.
  setup_data& add(setup_data_type type, const std::vector<boot_e820_entry>& entries, u32 extra = 0) {
    const u32 len = entries.size() * sizeof(boot_e820_entry) + extra;
    auto* node = reinterpret_cast<setup_data*>(memory.data() + used);
    // The next node starts right behind this one's data, so `end()` is both the end of the last
    // node and the address of the next.
    used += sizeof *node + len;
    *node = {0, type, len};
    std::ranges::copy(entries, reinterpret_cast<boot_e820_entry*>(node + 1));
    // The first node hangs from the header and each later one from the node before it.
    if (tail != nullptr)
      tail->next = address_of(node);
    else
      bp.hdr.setup_data = address_of(node);
    tail = node;
    return *node;
  }
  setup_data& extend(const std::vector<boot_e820_entry>& entries) {
    return add(SETUP_DATA_E820_EXTENSION, entries);
  }

  [[nodiscard]] u64 end() const { return address_of(memory.data() + used); }
  [[nodiscard]] boot_room room(u64 readable_end = U64_MAX) const {
    return boot_room_for(bp, MIB, readable_end);
  }
};

// The kernel starts at 16 MiB and needs 8 MiB: a full table goes on in every extension node of the chain, in
// any order, and one with fewer entries ends in itself.
TEST(BootRoom, AFullTableGoesOnInTheExtensionNodes) {
  constexpr e820_type RAM = E820_TYPE_RAM, RESERVED = E820_TYPE_RESERVED;
  // The stretch may have to be followed through the nodes more than once: with 18 to 24 MiB in the
  // first node and 17 to 18 MiB in the second, the first fits on just after the second was used.
  const struct {
    const char* name;
    unsigned count;
    std::vector<boot_e820_entry> last;
    std::vector<std::vector<boot_e820_entry>> nodes;  // an empty one is a node of another type
    u64 usable;
  } cases[] = {
      {"exactly 128, the room in them", 128, {{MIB, 15 * MIB, RAM}, {16 * MIB, 8 * MIB, RAM}}, {}, 8 * MIB},
      {"exactly 128, short", 128, {{MIB, 23 * MIB - 1, RAM}}, {}, 8 * MIB - 1},
      {"the room in the extension", 128, {{MIB, 16 * MIB, RAM}}, {{{17 * MIB, 7 * MIB, RAM}}}, 8 * MIB},
      {"split at the 128th entry", 128, {{16 * MIB, 3 * MIB, RAM}}, {{{19 * MIB, 5 * MIB, RAM}}}, 8 * MIB},
      {"in any order",
       128,
       {{16 * MIB, MIB, RAM}},
       {{{20 * MIB, 4 * MIB, RAM}, {18 * MIB, 2 * MIB, RAM}, {17 * MIB, MIB, RAM}}},
       8 * MIB},
      {"beyond a node of another type, over two nodes",
       128,
       {{16 * MIB, MIB, RAM}},
       {{{17 * MIB, MIB, RAM}}, {}, {{18 * MIB, 6 * MIB, RAM}}},
       8 * MIB},
      {"the second node first",
       128,
       {{16 * MIB, MIB, RAM}},
       {{{18 * MIB, 6 * MIB, RAM}}, {{{17 * MIB, MIB, RAM}}}},
       8 * MIB},
      {"up to a gap in it",
       128,
       {{16 * MIB, MIB, RAM}},
       {{{17 * MIB, MIB, RAM}, {18 * MIB + 1, GIB, RAM}}},
       2 * MIB},
      {"up to a hole in it",
       128,
       {{16 * MIB, MIB, RAM}},
       {{{17 * MIB, MIB, RESERVED}, {18 * MIB, GIB, RAM}}},
       MIB},
      {"a count past 128 is a full table",
       200,
       {{16 * MIB, MIB, RAM}},
       {{{17 * MIB, 7 * MIB, RAM}}},
       8 * MIB},
      {"127 entries end in themselves", 127, {{16 * MIB, MIB, RAM}}, {{{17 * MIB, 7 * MIB, RAM}}}, MIB},
  };
  for (const auto& [name, count, last, nodes, usable] : cases) {
    chained_table table(count, last);
    for (const auto& entries : nodes)
      table.add(entries.empty() ? setup_data_type{9} : SETUP_DATA_E820_EXTENSION, entries);
    const boot_room room = table.room();
    EXPECT_EQ(room.usable, usable) << name;
    // Each chain here is read to its end, so even the short rows count as seen whole.
    EXPECT_TRUE(room.whole) << name;
    EXPECT_EQ(room.enough(), usable >= 8 * MIB) << name;
  }
}

// Where a node cannot be read, or the chain goes on past what is read, the table may hold the room, and only
// a whole table that lacks it halts.
TEST(BootRoom, IsSeenWholeOnlyWhereEveryNodeIsReadAndTheChainEnds) {
  constexpr e820_type RAM = E820_TYPE_RAM;
  const std::vector<boot_e820_entry> short_table{{16 * MIB, MIB, RAM}};
  // The table holds less than the 8 MiB needed in every case that uses this. So the room is
  // refused if all of it was seen, and given the benefit of the doubt if not.
  const auto expect_seen = [](const boot_room& room, bool whole, const std::string& name) {
    EXPECT_EQ(room.whole, whole) << name;
    EXPECT_EQ(room.enough(), !whole) << name;
  };

  {  // each node must lie below the end of what may be read, its header first and then its data
    chained_table table(128, short_table);
    table.add(setup_data_type{9}, {}, 8);
    const u64 second = table.end();
    table.extend({{17 * MIB, MIB, RAM}});
    // The second node is the one at stake: its end, one byte less, its header alone, a cut header,
    // and no byte of it. With 0 the first node cannot be read either.
    const struct {
      u64 readable_end;
      bool whole;
    } ends[] = {{table.end(), true},
                {table.end() - 1, false},
                {second + sizeof(setup_data), false},
                {second + sizeof(setup_data) - 1, false},
                {second, false},
                {0, false}};
    for (auto [readable_end, whole] : ends) {
      const boot_room room = table.room(readable_end);
      // The figure is just a label; it wraps round for ends that lie below the second node.
      expect_seen(room, whole, "readable to " + std::to_string(readable_end - second));
      // The entries of a node that cannot be read in full add nothing, so 1 MiB from the table
      // itself is left.
      EXPECT_EQ(room.usable, whole ? 2 * MIB : MIB);
    }
  }
  {  // a last node of another type needs its header read, and an empty extension none of its data
    for (const setup_data_type last : {setup_data_type{9}, SETUP_DATA_E820_EXTENSION}) {
      chained_table table(128, short_table);
      table.extend({{17 * MIB, MIB, RAM}});
      table.add(last, {});
      expect_seen(table.room(table.end()), true, "up to the end");
      expect_seen(table.room(table.end() - 1), false, "a byte short");
    }
  }
  {  // nothing in the chain is read when none of it may be, and a block without one is whole
    chained_table table(128, short_table);
    expect_seen(table.room(0), true, "no chain");
  }
  {  // a chain that runs in a circle
    chained_table table(128, short_table);
    setup_data& node = table.extend({{17 * MIB, MIB, RAM}});
    // The node is its own successor, so the walk ends by its limit on nodes and not by reaching
    // the end.
    node.next = address_of(&node);
    expect_seen(table.room(), false, "a circle");
  }
  for (const u32 nodes : {CHAIN_NODES_READ, CHAIN_NODES_READ + 1}) {
    chained_table table(128, short_table);
    // The extension comes last, behind `nodes` - 1 others, so the longer chain has it one node
    // past the limit.
    for (u32 i = 1; i < nodes; i++) table.add(setup_data_type{9}, {});
    table.extend({{17 * MIB, MIB, RAM}});
    expect_seen(table.room(), nodes == CHAIN_NODES_READ, std::to_string(nodes) + " nodes");
  }
  // The entries of every node count together.
  const auto pieces = [](u32 count) {
    // Reserved pieces at 1 GiB, far from the stretch, so that just their number matters.
    return std::vector<boot_e820_entry>(count, {GIB, PAGE_SIZE, E820_TYPE_RESERVED});
  };
  // A second figure of 0 means no second node. The last two rows keep each node below the limit,
  // and their sum alone decides: 24 more entries reach it and 25 exceed it.
  for (const auto& [first, second] : {std::pair{EXTENSION_ENTRIES_READ, 0U},
                                      {EXTENSION_ENTRIES_READ + 1, 0U},
                                      {EXTENSION_ENTRIES_READ - 24, 24U},
                                      {EXTENSION_ENTRIES_READ - 24, 25U}}) {
    chained_table table(128, short_table);
    table.extend(pieces(first));
    if (second != 0) table.extend(pieces(second));
    expect_seen(table.room(), first + second <= EXTENSION_ENTRIES_READ,
                std::to_string(first) + " and " + std::to_string(second) + " entries");
  }
}

}  // namespace
}  // namespace boot
