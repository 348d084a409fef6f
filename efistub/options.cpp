// The words of the command line that concern the stub itself.
#include "efistub/options.h"

#include "bootparam.h"
#include "efistub/firmware/owned.h"
#include "efistub/print.h"
#include "efistub/soft_reserve.h"
#include "efistub/video_option.h"
#include "unpacker/runtime/arguments.h"
#include "unpacker/runtime/ctype.h"

namespace boot {
namespace {

constexpr char layout_option_names[3][14] = {"mem=", "memmap=", "hugepages="};

void parse_mem_encrypt(const char* items) {
  if (parse_option_str(items, "on"))
    stub_opt_mem_encrypt = 1;
  else if (parse_option_str(items, "off"))
    stub_opt_mem_encrypt = -1;
}

void parse_efi(const char* items) {
  stub_opt_nochunk = parse_option_str(items, "nochunk");
  stub_opt_nosoftreserve = parse_option_str(items, "nosoftreserve");
  if (parse_option_str(items, "disable_early_pci_dma")) stub_opt_disable_early_pci_dma = true;
  if (parse_option_str(items, "no_disable_early_pci_dma")) stub_opt_disable_early_pci_dma = false;
  if (parse_option_str(items, "debug")) stub_log_level = LOG_LEVEL_DEBUG;
}

void parse_argument(const char* param, const char* value) {
  const auto is = [&](const char* name) { return strcmp(param, name) == 0; };
  if (is("nokaslr")) stub_opt_nokaslr = true;
  if (is("quiet")) stub_log_level = LOG_LEVEL_QUIET;
  if (is("noinitrd")) stub_opt_noinitrd = true;
  if (is("no5lvl")) stub_opt_no5lvl = true;
  if (value == nullptr) return;
  if (is("mem_encrypt")) parse_mem_encrypt(value);
  if (is("efi")) parse_efi(value);
  if (is("video") && skip_prefix(value, "efifb:")) parse_gop_video_option(value);
}

}  // namespace

bool stub_opt_nokaslr;
bool stub_opt_noinitrd;
bool stub_opt_no5lvl;
bool stub_opt_nochunk;
bool stub_opt_disable_early_pci_dma;
i32 stub_opt_mem_encrypt;
const char* layout_option_found;

void find_layout_option(const char* cmdline) {
  if (cmdline == nullptr) return;
  for (const char* name : layout_option_names) {
    const char* found = strstr(cmdline, name);
    if (found == nullptr || (found != cmdline && !is_space(found[-1]))) continue;
    layout_option_found = name;
    return;
  }
}

efi_status parse_stub_options(const char* cmdline) {
  if (cmdline == nullptr) return EFI_SUCCESS;
  const size_t length = strnlen(cmdline, CMDLINE_MAX_LENGTH);
  pool_block<char> copy;
  if (const efi_status status = copy.allocate(length + 1)) return status;
  for_each_argument(copy.get(), cmdline, length, [](const char* param, const char* value) {
    parse_argument(param, value);
    return true;
  });
  return EFI_SUCCESS;
}

}  // namespace boot
