// Any load options through a whole boot of the stub: the command line, its options and the "initrd=" files.
#include "tests/fakes/firmware_devices.h"
#include "tests/fuzz/fuzz.h"
#include "unpacker/params.h"

namespace boot::test {
namespace {

// Most inputs are text, one unit for each byte, since mutation would seldom arrive at UTF-16 by itself.
host::bytes load_options(FuzzedDataProvider& input) {
  host::bytes options = input.ConsumeBytes<u8>(input.ConsumeBool() ? input.ConsumeIntegral<u8>() : 0);
  for (const u8 c : input.ConsumeRemainingBytes<u8>()) host::append(options, host::bytes{c, 0});
  return options;
}

}  // namespace

void fuzz(FuzzedDataProvider& input) {
  fake::firmware firmware(input.ConsumeBool() ? 32 : 64);
  fake::volume own(firmware), other(firmware, 'V');
  const fake::path_parser parser(firmware);
  const fake::graphics_device display(firmware, {{8, 6, 1}, {4, 3, 2, {3, 4, 8, 0}}, {9, 9, 3}}, 0xc0000000);
  own.files = other.files = {{u"a", host::bytes(3000, 'i')}, {u"d\\b", host::bytes(1, 'i')}, {u"", {}}};
  firmware.set_load_options(load_options(input));

  const fake::outcome end = firmware.boot();
  require(own.open_handles + other.open_handles == 0, "every file is closed");
  for (const std::string& fault : firmware.ledger_faults) std::fprintf(stderr, "%s\n", fault.c_str());
  require(firmware.ledger_faults.empty(),
          "only what the kernel is handed stays allocated, with its memory type");
  if (end.kind != fake::outcome::entered_kernel)
    return require(end.status == EFI_NOT_FOUND || end.status == EFI_LOAD_ERROR,
                   "only a file can fail the boot");

  const boot_params& bp = *end.params;
  const std::string cmdline = pointer_to<char>(cmdline_address(bp));
  require(cmdline.size() <= 2047 && cmdline.find('\n') == std::string::npos,
          "the command line is one short line");

  u64 size = 0;
  for (const fake::volume* volume : {&own, &other})
    for (const std::u16string& name : volume->opened) size += volume->files.at(name).size();
  require(fake::bytes_at(ramdisk_range(bp).start, ramdisk_range(bp).size) == host::bytes(size, 'i'),
          "the RAM disk is all of the files");
}

}  // namespace boot::test
