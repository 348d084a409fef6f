// Recording, for the kernel, which memory a confidential guest has yet to accept.
#pragma once

#include "efistub/firmware/status.h"
#include "unpacker/efi_lookup.h"

namespace boot {

// Sets `unaccepted_table`: to the table of an earlier boot stage, or else to a new one without marks that
// covers the unaccepted memory of `map`, if there is any.
efi_status efi_build_unaccepted_table(const efi_memory_map& map);

// Marks the whole units of [start, end) that the table covers, and accepts the rest at once.
void efi_note_unaccepted_range(u64 start, u64 end);

}  // namespace boot
