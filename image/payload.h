// The payload: the kernel's ELF file and its relocation table, as one gzip member.
#pragma once

#include "image/host.h"

namespace boot::host {

bytes gzip(byte_span data);

// An upper bound on how far the inflater's write position gets ahead of its read position, each counted from
// the start of its own buffer. The member must lie at least this far above the output to be inflated in
// place.
u64 inflation_lead(byte_span member);

}  // namespace boot::host
