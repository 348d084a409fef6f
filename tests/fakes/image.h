// The fake image behind `arch/image.h`, and switching the whole fake machine off and on.
#pragma once

#include "arch/image.h"
#include "image/host.h"
#include "tests/fakes/processor.h"

namespace boot::fake {

struct loaded_image {
  memory_range memory{0x1000000, MIB};
  host::bytes packed_payload;
  build_constants constants{};

  // Packs `unpacked` as the payload of a kernel that is all text.
  void set_payload(host::byte_span unpacked);
};

loaded_image& image();

// A new processor, an empty image, and every variable of the shipped code as it is in the file.
void reset_machine();

// Whether `work` ended by halting the processor.
template <typename Work>
bool halts(Work work) {
  try {
    work();
    return false;
  } catch (const halted&) {
    return true;
  }
}

// Zeroed, page-aligned host memory below 2 GiB, for records whose address must fit into 32 bits.
class low_pages {
 public:
  explicit low_pages(size_t size);
  ~low_pages();
  low_pages(const low_pages&) = delete;
  low_pages& operator=(const low_pages&) = delete;

  [[nodiscard]] u8* data() const { return data_; }
  [[nodiscard]] u32 address() const { return address_of(data_); }

 private:
  u8* data_;
  size_t size_;
};

}  // namespace boot::fake
