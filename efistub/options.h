// The words of the command line that concern the stub itself.
#pragma once

#include "efistub/firmware/status.h"

namespace boot {

extern bool stub_opt_nokaslr;
extern bool stub_opt_noinitrd;
extern bool stub_opt_no5lvl;
extern bool stub_opt_nochunk;
extern bool stub_opt_disable_early_pci_dma;
extern i32 stub_opt_mem_encrypt;  // 1 for "on", -1 for "off", 0 when not given

// The name of an option that changes which memory the kernel may use, or null. The stub does not follow such
// options, so it keeps the kernel low.
extern const char* layout_option_found;

// For both, `cmdline` may be null.
void find_layout_option(const char* cmdline);
efi_status parse_stub_options(const char* cmdline);

}  // namespace boot
