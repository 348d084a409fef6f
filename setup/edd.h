// What the BIOS knows about its hard disks, by which the kernel can tell which of its own is which.
#pragma once

namespace boot::setup {

// Fills `eddbuf` and `edd_mbr_sig_buffer`, as far as the option "edd" allows. Borrows the free heap.
void edd_query();

}  // namespace boot::setup
