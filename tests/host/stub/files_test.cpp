// The RAM disk from both of its sources, and what is measured.
#include "tests/host/stub/stub.h"
#include "tests/support/test_kernel.h"

namespace boot::test {
namespace {

using namespace std::string_literals;

// As with the devices, each test runs for both firmware widths, and GetParam() gives the width. A
// test fills the volumes, passes the options, boots, and compares the RAM disk that the kernel is
// handed with the files' contents in command line order.
SUITE_AT_BOTH_WIDTHS(RamDisk);

// Firmware with two volumes: names without a prefix are looked up on own, and those after "V:" on
// other. The volumes and the parser are members that refer back to the firmware, so they are built
// after it and are gone before it.
struct machine_with_files : firmware {
  explicit machine_with_files(unsigned bits) : firmware(bits) {
    own.files = {{u"a", ascii("AAA")},
                 {u"dir\\b", ascii("BB")},
                 {u"empty", {}},
                 {u"t\tr\r", ascii("T")},
                 {std::u16string(255, 'x'), ascii("X")}};
    other.files = {{u"\\c", ascii("C")}, {u"*" + std::u16string(254, 'x'), ascii("L")}};
  }

  // The block's page and the kernel's are not counted.
  [[nodiscard]] u64 ramdisk_pages() const {
    u64 size = 0;
    for (const auto& [address, block] : allocations)
      if (block.pages && block.type == efi_memory_type::loader_data) size += block.size;
    // The one page taken off is the block's; the kernel's are left out by their type. The block
    // must exist by then, or the unsigned result would wrap round.
    return size / PAGE_SIZE - 1;
  }

  fake::volume own{*this}, other{*this, 'V'};
  fake::path_parser parser{*this};
};

// Spaces and newlines end a name, but a tab or a carriage return belongs to it. The option is also
// found inside a longer word, as in xinitrd=. A name ends after 255 characters, so in the second
// case the text right behind it is read as the next option. A zero byte ends the options, and
// noinitrd discards every file.
TEST_P(RamDisk, TheNamedFilesAreJoined) {
  const struct {
    std::string options;
    const char* contents;
  } cases[] = {
      {"initrd=\\a xinitrd=//dir/b\ninitrd=empty initrd=V:/c", "AAABBC"},
      {"initrd=" + std::string(255, 'x') + "initrd=a", "XAAA"},
      {"initrd=V:*", "L"},
      {"initrd=empty", ""},
      {"initrd=", ""},
      {"initrd=a\0initrd=dir/b"s, "AAA"},
      {"initrd=t\tr\r initrd=a", "TAAA"},
      {"initrd=a noinitrd", ""},
  };
  for (const auto& [options, contents] : cases) {
    machine_with_files on(GetParam());
    const boot_params& bp = handed_over(on, options);
    EXPECT_EQ(ramdisk_of(bp), ascii(contents)) << options;
    const u64 table = on.table(INITRD_TABLE);
    // An empty RAM disk is not announced at all: the table must be there exactly when there are
    // contents.
    ASSERT_EQ(table != 0, *contents != '\0');
    if (table == 0) continue;
    EXPECT_EQ(fake::bytes_at(value_at<u64>(table), value_at<u64>(table + 8)), ascii(contents));
  }
}

TEST_P(RamDisk, FilesAreReadInChunksUnlessToldOtherwise) {
  // One byte more than two chunks, so that the last read is a short one.
  const bytes contents = noise(2 * MIB + 1);
  for (const auto& [options, reads] :
       {std::pair{"initrd=a", std::vector<u64>{MIB, MIB, 1}}, {"initrd=a efi=nochunk", {2 * MIB + 1}}}) {
    machine_with_files on(GetParam());
    on.own.files[u"a"] = contents;
    EXPECT_TRUE(ramdisk_of(handed_over(on, options)) == contents);
    EXPECT_EQ(on.own.reads, reads);
  }
}

TEST_P(RamDisk, TheRegionMovesOnlyWhenItOutgrowsItsPagesAndPrefersLowMemory) {
  for (const bool low_memory_is_full : {false, true}) {
    machine_with_files on(GetParam());
    // 4000 and 96 bytes fill one page exactly, so the second file must fit without a move. The
    // single byte of the third is what forces a larger region, and the old one is freed once.
    on.own.files = {{u"a", noise(4000, 1)}, {u"b", noise(96, 2)}, {u"c", noise(1, 3)}};
    // Reads return at most 1000 bytes however much was asked for, so a file arrives whole only if
    // the stub keeps reading from where it stopped.
    on.own.reported_read = [](u64 asked) { return min<u64>(asked, 1000); };
    if (low_memory_is_full) on.fail("AllocatePages", EFI_OUT_OF_RESOURCES, 3);
    const boot_params& bp = handed_over(on, "initrd=a initrd=b initrd=c");

    bytes all;
    for (const auto& file : on.own.files) host::append(all, file.second);
    EXPECT_EQ(ramdisk_of(bp), all);
    EXPECT_EQ(on.count("FreePages"), 1U);
    // With the fourth page allocation refused, 64-bit firmware may fall back to memory above 2
    // GiB; 32-bit firmware stays below.
    EXPECT_EQ(ramdisk_range(bp).start > 2 * GIB, low_memory_is_full && on.word == 8);
  }
}

TEST_P(RamDisk, AFailureLeavesNothingBehind) {
  using damage = void (*)(machine_with_files&);
  const std::string no_memory = error_line("Failed to allocate memory for files");
  const std::string unreadable = error_line("Failed to read file");
  // The first file loads in every case, so there is already a region to give back when the second
  // one fails. The claimed sizes break the arithmetic in turn. 3 + (U64_MAX - 1) wraps round to 1.
  // 3 + (U64_MAX - 9) still fits, but wraps when rounded up to pages. Bit 44 wraps nowhere and is
  // simply too much. 9000 can be allocated, but the empty file then ends too early.
  const struct {
    const char* second_file;
    damage prepare;
    efi_status status;
    std::string printed;
  } cases[] = {
      {"no/such", [](auto&) {}, EFI_NOT_FOUND, error_line("Failed to open file: no\\such")},
      {" ", [](auto&) {}, EFI_NOT_FOUND, error_line("Failed to open file: ")},
      {"//", [](auto&) {}, EFI_NOT_FOUND, error_line("Failed to open file: ")},
      {"V:", [](auto&) {}, EFI_LOAD_ERROR, warning_line("Unexpected device path node type: (7f, ff)")},
      {"V:/c", [](auto& on) { on.fail("OpenVolume", DEVICE_ERROR, 1); }, DEVICE_ERROR,
       error_line("Failed to open volume")},
      {"a", [](auto& on) { on.fail("GetInfo", DEVICE_ERROR, 1); }, DEVICE_ERROR,
       error_line("Failed to get file info")},
      {"empty", [](auto& on) { on.own.claimed_sizes[u"empty"] = U64_MAX - 1; }, EFI_OUT_OF_RESOURCES,
       no_memory},
      {"empty", [](auto& on) { on.own.claimed_sizes[u"empty"] = U64_MAX - 9; }, EFI_OUT_OF_RESOURCES,
       no_memory},
      {"empty", [](auto& on) { on.own.claimed_sizes[u"empty"] = bit(44); }, EFI_OUT_OF_RESOURCES, no_memory},
      {"empty", [](auto& on) { on.own.claimed_sizes[u"empty"] = 9000; }, EFI_LOAD_ERROR, unreadable},
      {"V:/c", [](auto& on) { on.other.reported_read = [](u64 asked) { return asked + 1; }; }, EFI_LOAD_ERROR,
       unreadable},
  };
  for (const auto& [second_file, prepare, status, printed] : cases) {
    machine_with_files on(GetParam());
    prepare(on);
    on.set_load_options(std::string("initrd=a initrd=") + second_file);
    EXPECT_EQ(on.boot().status, status) << printed;
    EXPECT_EQ(on.console(), printed + error_line("Failed to load initrd: " + host::hex(status)) +
                                error_line("efi_stub_entry() failed!"));
    // One sum for three counts: no RAM disk page is left, and no file or volume is still open on
    // either side.
    EXPECT_EQ(on.ramdisk_pages() + on.own.open_handles + on.other.open_handles, 0U);
  }
}

// Plain firmware without volumes. The boot still succeeds, with a message and no RAM disk.
TEST_P(RamDisk, ADeviceWithoutAFileSystemMeansNone) {
  firmware on(GetParam());
  EXPECT_THAT(ramdisk_of(handed_over(on, "initrd=a")), IsEmpty());
  EXPECT_EQ(on.console(), error_line("Failed to handle fs_proto"));
}

TEST_P(RamDisk, ALoadersOfferComesBeforeTheFiles) {
  // Failing to find memory with EFI_NOT_FOUND counts as no offer, and the files are used. Once the
  // loader has been asked, its faults end the boot: success on the call that should only give the
  // size, or not found after a size was given.
  const struct {
    const char* function;
    efi_status answer;
    unsigned skipped;
    const char* contents;  // null: the boot fails
  } cases[] = {{"none", 0, 0, "offered"},
               {"AllocatePages", EFI_NOT_FOUND, 2, "AAA"},
               {"LoadFile", EFI_SUCCESS, 0, nullptr},
               {"LoadFile", EFI_NOT_FOUND, 1, nullptr}};
  for (auto [function, answer, skipped, contents] : cases) {
    machine_with_files on(GetParam());
    const fake::ramdisk_source loader(on, ascii("offered"));
    on.set_load_options("initrd=a");
    on.fail(function, answer, skipped);
    if (contents != nullptr)
      EXPECT_EQ(ramdisk_of(handed_over(on)), ascii(contents));
    else
      EXPECT_EQ(on.boot().status, EFI_LOAD_ERROR);
    // Either content fits in one page. After a failure even that page must be gone.
    EXPECT_EQ(on.ramdisk_pages(), contents != nullptr ? 1U : 0U);
  }
}

// Builds the expected event byte by byte, in little-endian order: the total size, a header of 14
// bytes with the register index, then the tag's id, the size of the text and the text with its
// closing zero. The fixed part takes 26 bytes, so the 12 letters of "Quelt initrd" give 13 for the
// text and 39 in all. Sizes are written as single bytes, so a description must stay short.
bytes tagged_record(u8 index, u8 id, const std::string& description) {
  const u8 size = description.size() + 1;
  bytes record{u8(26 + size), 0,    0,    0,    14, 0, 0, 0, 1, 0, index, 0, 0, 0, 6, 0, 0, 0, id,
               0x22,          0x3b, 0x8f, size, 0,  0, 0};
  host::append(record, ascii(description + '\0'));
  return record;
}

TEST_P(RamDisk, IsMeasuredAfterTheLoadOptions) {
  // The same measurement goes to register 9 of a TPM, but to index 3 of a confidential guest.
  for (auto [kind, index] : {std::pair{fake::measurer::tpm, 9}, {fake::measurer::confidential, 3}}) {
    machine_with_files on(GetParam());
    const fake::measurer measurer(on, kind);
    handed_over(on, "initrd=a\nmore");
    // The options are measured first and as they were passed, in UTF-16 with the closing zero; the
    // s suffix keeps that zero in the literal.
    EXPECT_THAT(measurer.events,
                ElementsAre(testing::FieldsAre(fake::utf16_bytes(u"initrd=a\nmore\0"s),
                                               tagged_record(index, 0xed, "LOADED_IMAGE::LoadOptions")),
                            testing::FieldsAre(ascii("AAA"), tagged_record(index, 0xec, "Quelt initrd"))));
  }
}

TEST_P(RamDisk, AFailedMeasurementIsOnlyAWarning) {
  machine_with_files on(GetParam());
  const fake::measurer measurer(on, fake::measurer::confidential);
  // The options fail at the mapping and do not reach the second function, so its failure is left
  // for the RAM disk. That gives two warnings with different status codes, and the RAM disk is
  // still loaded.
  on.fail("MapPcrToMrIndex", EFI_UNSUPPORTED);
  on.fail("HashLogExtendEvent", DEVICE_ERROR);
  handed_over(on, "initrd=a efi=debug");
  EXPECT_EQ(on.console(), warning_line("Failed to measure data for event 1: 0x8000000000000003") +
                              "EFI stub: Loaded initrd from command line option\n" +
                              warning_line("Failed to measure data for event 0: 0x8000000000000007"));
}

}  // namespace
}  // namespace boot::test
