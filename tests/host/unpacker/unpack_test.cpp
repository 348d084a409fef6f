// Inflating, placing and relocating the payload, and the heap that it takes.
#include "unpacker/unpack.h"

#include <gmock/gmock.h>

#include "tests/fakes/loader.h"
#include "tests/support/test_kernel.h"
#include "unpacker/heap.h"

namespace boot {
namespace {

using fake::image;
using test::place_at;
using test::test_kernel;

// The lambda in `run` captures nothing, so its messages gather here, and each new `unpacking`
// clears them.
std::string reported;

struct unpacking : fake::loader {
  // `output` is exactly as long as the payload. No reference to the kernel is kept, so a temporary
  // will do.
  explicit unpacking(const test_kernel& kernel) : output(kernel.payload().size()) {
    image().set_payload(kernel.payload());
    reported.clear();
    start_console();
  }

  u64 run(u64 virt = KERNEL_LINK_ADDRESS) {
    return unpack_kernel_image(output.data(), virt, [](const char* message) { reported += message; });
  }

  host::bytes output;
};

// A block of no bytes sits where the next one would go. That is the heap's start when nothing is
// live, because the heap starts over once its last block is released.
bool heap_is_free() {
  void* block = boot_heap_alloc(0);
  boot_heap_release(block);
  return address_of(block) == boot_heap_address();
}

TEST(Unpack, PlacesTheLoadableSegmentsOnly) {
  const host::bytes text = test::noise(5000), data = test::noise(100, 2);
  test_kernel kernel(text);
  kernel.add_segment(0x2000, data).p_memsz += 0x100;  // only the file's bytes are moved
  // A note at the link address would overwrite the text if it were moved, and its alignment of 4
  // would be refused if it were checked.
  kernel.segments.push_back(
      {.p_type = PT_NOTE, .p_paddr = KERNEL_LINK_ADDRESS, .p_filesz = 64, .p_align = 4});
  kernel.header.e_entry += 0x123;
  kernel.relocs.absolute32 = {0x1234};  // without a delta the table is not read

  unpacking machine(kernel);
  EXPECT_EQ(machine.run(), 0x123U);
  EXPECT_TRUE(std::equal(text.begin(), text.end(), &machine.output[0]));
  EXPECT_TRUE(std::equal(data.begin(), data.end(), &machine.output[0x2000]));
  const host::bytes payload = kernel.payload();
  // The segment's 100 file bytes end at 0x2064 and its memory size reaches 0x2164. What inflating
  // left between them must stay, as nothing is cleared.
  EXPECT_TRUE(std::equal(&payload[0x2064], &payload[0x2164], &machine.output[0x2064]));
  EXPECT_TRUE(heap_is_free());
}

TEST(Unpack, AppliesEachGroupAtItsWidth) {
  test_kernel kernel(host::bytes(32, 0xff));
  kernel.relocs = {{place_at(1), place_at(24)}, {place_at(12)}, {place_at(16)}};
  unpacking machine(kernel);
  // The last offset at which a relocation may start: 24 is accepted here, and 25 halts in the next
  // test.
  image().constants.kernel_bss_offset = 24;
  ASSERT_EQ(machine.run(KERNEL_LINK_ADDRESS + 2 * MIB), 0U);
  // All ones plus 0x200000 wraps to 0x1fffff across 64 bits. The inverse group subtracts instead,
  // giving 0xffdfffff, and the 32-bit group wraps in its own four bytes without a carry into the
  // upper half.
  EXPECT_EQ(load<u64>(&machine.output[1]), 0x1fffffU);
  EXPECT_EQ(load<u32>(&machine.output[12]), 0xffdfffffU);
  EXPECT_EQ(load<u64>(&machine.output[16]), 0xffffffff001fffffU);
  EXPECT_EQ(load<u64>(&machine.output[24]), 0x1fffffU);
}

TEST(Unpack, HaltsOnAKernelThatCannotBeUsed) {
  // 1171 program headers of 56 bytes take 65576 bytes, 40 more than the heap of 64 KiB.
  const struct {
    const char* message;
    void (*spoil)(test_kernel&);
  } cases[] = {
      {"Kernel is not a valid ELF file", [](test_kernel& k) { k.header.e_ident[3] = 'X'; }},
      {"Alignment of LOAD segment isn't multiple of 2MB",
       [](test_kernel& k) { k.segments[0].p_align = MIB; }},
      {"Failed to allocate space for phdrs", [](test_kernel& k) { k.segments.resize(1171); }},
      {"32-bit relocation outside of kernel!\n",
       [](test_kernel& k) { k.relocs.absolute32 = {place_at(25)}; }},
      {"inverse 32-bit relocation outside of kernel!\n",
       [](test_kernel& k) { k.relocs.inverse32 = {place_at(-1)}; }},
      {"64-bit relocation outside of kernel!\n", [](test_kernel& k) { k.relocs.absolute64 = {0x01000000}; }},
  };
  for (auto [message, spoil] : cases) {
    test_kernel kernel(host::bytes(100 * KIB));
    spoil(kernel);
    unpacking machine(kernel);
    image().constants.kernel_bss_offset = 24;
    EXPECT_TRUE(fake::halts([&] { machine.run(KERNEL_LINK_ADDRESS + 2 * MIB); })) << message;
    EXPECT_EQ(machine.console(), fake::halt_text(message));
    // A halt writes to the console and skips the callback, which serves the failures that return
    // UNPACK_FAILED.
    EXPECT_EQ(reported, "");
  }
}

TEST(Unpack, ReportsAMemberThatDoesNotInflate) {
  // The fixed gzip header is 10 bytes, so 9 are too few, and byte 2 has to be 8. Flag 8 announces
  // a name: without its zero byte the header fails, and with it nothing is left to inflate. A
  // first deflate byte of 0xff asks for the reserved block type 3.
  const struct {
    const char* message;
    void (*spoil)(host::bytes&);
  } cases[] = {
      {"Not a gzip file", [](host::bytes& member) { member.resize(9); }},
      {"Not a gzip file", [](host::bytes& member) { member[2] = 7; }},
      {"header error", [](host::bytes& member) { member = {0x1f, 0x8b, 8, 8, 0, 0, 0, 0, 0, 0, 'n'}; }},
      {"read error", [](host::bytes& member) { member = {0x1f, 0x8b, 8, 8, 0, 0, 0, 0, 0, 0, 'n', 0}; }},
      {"read error", [](host::bytes& member) { member.resize(10); }},
      {"read error", [](host::bytes& member) { member.resize(member.size() / 2); }},
      {"uncompression error", [](host::bytes& member) { member[10] = 0xff; }},
      {"uncompression error", [](host::bytes&) { image().constants.payload_unpacked_len--; }},
  };
  for (auto [message, spoil] : cases) {
    unpacking machine(test_kernel(test::noise(5000)));
    spoil(image().packed_payload);
    image().packed_payload.shrink_to_fit();
    // The spoiling may have changed the member's size, and the unpacker takes the length from this
    // constant.
    image().constants.payload_packed_len = image().packed_payload.size();
    EXPECT_EQ(machine.run(), UNPACK_FAILED);
    EXPECT_EQ(reported, message);
    EXPECT_TRUE(heap_is_free()) << message;
  }
}

TEST(Unpack, SkipsAFileNameAndIgnoresTheOtherFlagsAndTheTrailer) {
  unpacking machine(test_kernel(test::noise(100)));
  host::bytes& member = image().packed_payload;
  member[3] = 0x1f;  // a file name; the other flags announce nothing that is skipped
  member.insert(member.begin() + 10, {'k', '\0'});
  // The first of the trailer's eight bytes belongs to the CRC, which is not compared.
  member[member.size() - 8] ^= 1;
  EXPECT_EQ(machine.run(), 0U);
}

TEST(Unpack, NeedsNoWindowButReportsAnExhaustedHeap) {
  // Deflate's window of 32 KiB would not fit in 8 KiB, so success there means that none was
  // allocated.
  const std::pair<int, const char*> cases[] = {{8 * KIB, ""},
                                               {KIB, "Out of memory while allocating workspace"},
                                               {8, "Out of memory while allocating z_stream"}};
  for (auto [heap_left, message] : cases) {
    unpacking machine(test_kernel(test::noise(100 * KIB)));
    boot_heap_setup();
    ASSERT_NE(boot_heap_alloc(64 * KIB - heap_left), nullptr);
    machine.run();
    EXPECT_EQ(reported, message);
  }
  unpacking machine(test_kernel(test::noise(8)));
  machine.output = host::bytes();
  EXPECT_EQ(machine.run(), UNPACK_FAILED);
  EXPECT_EQ(reported, "Out of memory while allocating output buffer");
}

TEST(Heap, StaysFullAfterARefusalUntilNoBlockIsLive) {
  const fake::loader machine;
  boot_heap_setup();
  EXPECT_EQ(boot_heap_alloc(-1), nullptr);
  void* first = boot_heap_alloc(1);
  // The first block is rounded up to 8 bytes, so this one ends 16 short of 64 KiB. The request for
  // 16 would reach the end exactly and is refused.
  void* second = boot_heap_alloc(64 * KIB - 24);
  EXPECT_EQ(address_of(second), address_of(first) + 8);
  EXPECT_EQ(boot_heap_alloc(16), nullptr);
  boot_heap_release(first);
  // Eight bytes would have fitted before the refusal; now they are denied while `second` is live.
  EXPECT_EQ(boot_heap_alloc(8), nullptr);
  boot_heap_release(second);
  EXPECT_EQ(boot_heap_alloc(8), first);
}

}  // namespace
}  // namespace boot
