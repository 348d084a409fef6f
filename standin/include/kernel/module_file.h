// The records of a module file that the build derives from the compiled code, and the signature's trailer.
#pragma once

#include "types.h"

namespace boot {

// Every function is preceded by this many one-byte no-operations, which the kernel may patch.
constexpr unsigned FUNCTION_PREFIX_SIZE = 16;

// .return_sites, .call_sites, .static_call_sites and .orc_unwind_ip are arrays of these.
struct code_site {
  i32 distance;  // from this record to the first byte of an instruction
};

enum class frame_base : u16 { none, rsp, rbp };

// Row n of .orc_unwind holds from site n of .orc_unwind_ip up to the next site. A frame's top is the stack
// pointer before the call that made it, so the return address lies directly below.
struct unwind_row {
  frame_base base;  // none: no function lies here
  i16 top;          // from the base register
  i16 saved_rbp;    // from the top; 0 while RBP still has the caller's value

  bool operator==(const unwind_row&) const = default;
};
static_assert(sizeof(unwind_row) == 6);

// .BTF holds one NUL-terminated declaration for each function, such as "int dummy_dev_init(net_device*)".
// It only names the kernel's types: describing them is left to the kernel.

constexpr u8 PKEY_ID_PKCS7 = 2;

// The file is the ELF image, the signature data, this record and the marker.
struct module_signature {
  u8 algo;
  u8 hash;
  u8 id_type;
  u8 signer_len;
  u8 key_id_len;
  u8 __pad[3];
  u32 sig_len;  // big-endian
};
static_assert(sizeof(module_signature) == 12);

constexpr char SIGNATURE_MARKER[] = "~Module signature appended~\n";
constexpr size_t SIGNATURE_MARKER_SIZE = sizeof SIGNATURE_MARKER - 1;

}  // namespace boot
