// The boot parameter block in use: sanitising it, its command line and its `setup_data` chain.
#include "unpacker/params.h"

#include "unpacker/memcpy.h"
#include "unpacker/runtime/cmdline.h"

namespace boot {
namespace {

struct boot_params_to_save {
  u32 start;
  u32 len;
};

#define KEEP(member) \
  { offsetof(boot_params, member), sizeof(boot_params::member) }

constexpr boot_params_to_save boot_params_keep_fields[] = {
    KEEP(screen_info),
    KEEP(apm_bios_info),
    KEEP(tboot_addr),
    KEEP(ist_info),
    KEEP(hd0_info),
    KEEP(hd1_info),
    KEEP(sys_desc_table),
    KEEP(olpc_ofw_header),
    KEEP(efi_info),
    KEEP(alt_mem_k),
    KEEP(scratch),
    KEEP(e820_entries),
    KEEP(eddbuf_entries),
    KEEP(edd_mbr_sig_buf_entries),
    KEEP(edd_mbr_sig_buffer),
    KEEP(secure_boot),
    KEEP(hdr),
    KEEP(e820_table),
    KEEP(eddbuf),
    KEEP(cc_blob_address),
};

#undef KEEP

u8 boot_params_scratch[sizeof(boot_params)];

}  // namespace

EARLY_DATA boot_params* active_boot_params;

void sanitize_boot_params(boot_params& bp) {
  memset(boot_params_scratch, 0, sizeof boot_params_scratch);
  for (auto [start, len] : boot_params_keep_fields)
    memcpy(boot_params_scratch + start, reinterpret_cast<u8*>(&bp) + start, len);
  memcpy(&bp, boot_params_scratch, sizeof bp);
}

// The command line is needed before the block is sanitised, and until then the high half may be rubbish.
u64 get_cmd_line_ptr() {
  const boot_params& bp = *active_boot_params;
  return bp.sentinel == 0 ? cmdline_address(bp) : bp.hdr.cmd_line_ptr;
}

int boot_cmdline_value_lookup(const char* option, char* buffer, int bufsize) {
  return cmdline_value_lookup(get_cmd_line_ptr(), option, buffer, bufsize);
}

int boot_cmdline_flag_lookup(const char* option) { return cmdline_flag_lookup(get_cmd_line_ptr(), option); }

const setup_data* find_setup_data(const boot_params& bp, setup_data_type type) {
  for (const setup_data& node : setup_data_chain(bp))
    if (node.type == type) return &node;
  return nullptr;
}

void append_setup_data(boot_params& bp, setup_data& node, setup_data_type type, u32 len) {
  node = {.next = 0, .type = type, .len = len};
  setup_data* last = nullptr;
  for (setup_data& each : setup_data_chain(bp)) last = &each;
  if (last != nullptr)
    last->next = address_of(&node);
  else
    bp.hdr.setup_data = address_of(&node);
}

}  // namespace boot
