// The fake image behind `arch/image.h`.
#include "tests/fakes/image.h"

#include <sys/mman.h>

#include <memory>

#include "image/payload.h"

// Declared as arrays, so that the names themselves are the bounds of the shipped code's variables.
extern "C" boot::u8 shipped_state_start[], shipped_state_end[];

namespace boot::fake {
namespace {

// The sanitizer keeps guard zones between the variables, and would object to a copy that crosses them.
void copy_unchecked(void* to, const void* from, size_t size) {
  // The instruction advances all three registers, hence the read-write operands, and the clobber
  // tells the compiler that memory has changed.
  asm volatile("rep movsb" : "+D"(to), "+S"(from), "+c"(size) : : "memory");
}

// Taken during static initialization. An initializer in another file must not call
// `reset_machine`, as this copy may not exist yet.
const host::bytes state_at_load = [] {
  host::bytes state(address_of(shipped_state_end) - address_of(shipped_state_start));
  copy_unchecked(state.data(), shipped_state_start, state.size());
  return state;
}();

}  // namespace

void loaded_image::set_payload(host::byte_span unpacked) {
  // Packed first, since the constants below take its size.
  packed_payload = host::gzip(unpacked);
  constants = {.kernel_mem_size = unpacked.size(),
               .kernel_text_size = unpacked.size(),
               .payload_packed_len = low32(packed_payload.size()),
               .payload_unpacked_len = low32(unpacked.size()),
               .kernel_bss_offset = unpacked.size()};
}

loaded_image& image() {
  static loaded_image the_image;
  return the_image;
}

void reset_machine() {
  // Rebuilding the processor in place keeps its address.
  std::destroy_at(&cpu());
  std::construct_at(&cpu());
  image() = {};
  copy_unchecked(shipped_state_start, state_at_load.data(), state_at_load.size());
}

low_pages::low_pages(size_t size)
    : data_(static_cast<u8*>(
          mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0))),
      size_(size) {
  // `mmap` reports failure with MAP_FAILED, not null. Throwing here means that the destructor does
  // not run.
  if (data_ == MAP_FAILED) throw std::bad_alloc();
}

low_pages::~low_pages() { munmap(data_, size_); }

}  // namespace boot::fake

namespace boot::arch {

// These read the image at the time of the call; a pointer to the payload does not outlive
// `reset_machine`.
memory_range image_memory() { return fake::image().memory; }
const u8* packed_payload() { return fake::image().packed_payload.data(); }
const build_constants& image_constants() { return fake::image().constants; }

}  // namespace boot::arch
