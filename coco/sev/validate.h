// Validating private pages, with PVALIDATE or through the SVSM. Every failure ends the guest.
#pragma once

#include "arch/guest.h"
#include "x86.h"

namespace boot {

// A run of 4 KiB and 2 MiB pages, as many as one request to the hypervisor takes.
struct page_batch {
  static constexpr unsigned CAPACITY = 64;

  struct page {
    u64 address;
    arch::rmp_page_size size;

    [[nodiscard]] bool is_large() const { return size == arch::rmp_page_size::large; }
    [[nodiscard]] u64 end() const { return address + (is_large() ? LARGE_PAGE_SIZE : PAGE_SIZE); }
  };

  page pages[CAPACITY];
  unsigned count;

  [[nodiscard]] const page* begin() const { return pages; }
  [[nodiscard]] const page* end() const { return pages + count; }
};

// Validates one page, or takes its validation back.
void pvalidate_4k_page(u64 vaddr, u64 paddr, bool validate);

void pvalidate_batch(const page_batch& batch);

}  // namespace boot
