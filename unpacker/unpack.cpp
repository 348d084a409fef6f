// Turning the packed payload into a kernel that is ready to run.
#include "unpacker/unpack.h"

#include "arch/image.h"
#include "elf64.h"
#include "unpacker/console.h"
#include "unpacker/gunzip.h"
#include "unpacker/heap.h"
#include "unpacker/memcpy.h"

namespace boot {
namespace {

// Returns the entry offset.
u64 place_segments(u8* output) {
  const auto header = load<elf64_header>(output);
  if (load<u32>(header.e_ident) != ELF_MAGIC) halt_with_message("Kernel is not a valid ELF file");

  // The first move overwrites the program headers, so work from a copy.
  const size_t table_size = header.e_phnum * sizeof(elf64_program_header);
  auto* segments = static_cast<elf64_program_header*>(boot_heap_alloc(static_cast<int>(table_size)));
  if (segments == nullptr) halt_with_message("Failed to allocate space for phdrs");
  memcpy(segments, output + header.e_phoff, table_size);

  for (unsigned i = 0; i < header.e_phnum; i++) {
    const elf64_program_header& segment = segments[i];
    if (segment.p_type != ELF_SEGMENT_LOAD) continue;
    if (!is_aligned(segment.p_align, KERNEL_ALIGNMENT))
      halt_with_message("Alignment of LOAD segment isn't multiple of 2MB");
    memmove(output + (segment.p_paddr - KERNEL_LINK_ADDRESS), output + segment.p_offset, segment.p_filesz);
  }
  boot_heap_release(segments);
  return header.e_entry - KERNEL_LINK_ADDRESS;
}

// Adds `delta` at every place of the group that ends at `end`, last word first. Returns the address of the
// zero word in front of the group, which is where the group before it ends.
template <typename Place>
const u8* relocate_group(u8* output, const u8* end, Place delta, const char* outside_message) {
  const u64 last_place = arch::image_constants().kernel_bss_offset;
  for (;;) {
    end -= sizeof(u32);
    const u32 word = load<u32>(end);
    if (word == 0) return end;
    const u64 offset = reloc_place_offset(word);
    if (offset > last_place) halt_with_message(outside_message);
    store<Place>(output + offset, load<Place>(output + offset) + delta);
  }
}

void relocate(u8* output, u64 delta) {
  const u8* end = output + arch::image_constants().payload_unpacked_len;
  end = relocate_group<u32>(output, end, low32(delta), "32-bit relocation outside of kernel!\n");
  end = relocate_group<u32>(output, end, -low32(delta), "inverse 32-bit relocation outside of kernel!\n");
  relocate_group<u64>(output, end, delta, "64-bit relocation outside of kernel!\n");
}

}  // namespace

u64 unpack_kernel_image(u8* output, u64 virt, unpack_error_fn error) {
  boot_heap_setup();
  const build_constants& build = arch::image_constants();
  const char* failure =
      __gunzip(arch::packed_payload(), build.payload_packed_len, output, build.payload_unpacked_len);
  if (failure != nullptr) {
    error(failure);
    return UNPACK_FAILED;
  }
  const u64 entry_offset = place_segments(output);
  if (virt != KERNEL_LINK_ADDRESS) relocate(output, virt - KERNEL_LINK_ADDRESS);
  return entry_offset;
}

}  // namespace boot
