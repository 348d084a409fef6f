// Making a disk on which our boot sector finds the setup program.
#include "tests/machine/boot_sector.h"

#include <map>
#include <sstream>

#include "bootparam.h"
#include "image/elf_file.h"

namespace boot::test {
namespace {

using options = std::map<std::string, u32>;

constexpr u32 SECTOR_SIZE = 512;
constexpr u32 BOOT_SECTOR_ADDRESS = 0x7c00;
// The setup segment ends here at the latest: segment=0x9000 starts at 0x90000 and so gets 0xf000
// bytes, not the full 64 KiB.
constexpr u32 LOW_MEMORY_END = 0x9f000;
constexpr u16 CMDLINE_OFFSET = 0x40;  // over the PE headers, which no BIOS loader needs

const host::elf_file& boot_sector() {
  static const host::elf_file file(host::read_file(built("tests/machine/loader/boot_sector.elf")));
  return file;
}

// Takes words of the form name=value. Base 0 lets a value be decimal or 0x hexadecimal, and
// std::stoul throws on one that is no number.
options parse_options(const std::string& text) {
  options chosen = {
      {"segment", 0x2000}, {"entry", 0x20}, {"sp", 0x9200}, {"heap", 0x9000}, {"address", 0x100000}};
  std::istringstream list(text);
  for (std::string word; list >> word;)
    chosen[word.substr(0, word.find('='))] = std::stoul(word.substr(word.find('=') + 1), nullptr, 0);
  // Only after the parsing, so that the stack follows a `segment` given in the text; an `ss` given
  // there stays.
  chosen.try_emplace("ss", chosen["segment"]);
  return chosen;
}

// `chosen` can't be const: operator[] adds an absent option as 0, which is how those without an
// entry in the table get their default.
host::bytes setup_segment(host::byte_span image, const std::string& cmdline, options& chosen) {
  auto header = host::record_at<setup_header>(image, SETUP_HEADER_OFFSET);
  const u32 start = chosen["segment"] * 16;
  // The 1 is the image's own first sector: sectors=4 copies 5 * 512 = 2560 bytes, and what lies
  // beyond keeps the UNUSED_MEMORY fill.
  const u32 sectors = 1 + (chosen["sectors"] != 0 ? chosen["sectors"] : header.setup_sects);
  host::bytes segment(min<u32>(64 * KIB, LOW_MEMORY_END - start), UNUSED_MEMORY);
  host::overwrite(segment, 0, image.first(sectors * SECTOR_SIZE));
  host::overwrite(segment, CMDLINE_OFFSET, host::bytes_of(cmdline + '\0'));

  header.type_of_loader = 0xff;
  if (chosen["heap"] != 0) header.loadflags |= LOADFLAGS_HEAP_OK;
  header.heap_end_ptr = chosen["heap"] != 0 ? chosen["heap"] : 0xc000;  // without the flag it means nothing
  // The old way is a magic number at 0x20 and, at 0x22, the offset of the command line within the
  // segment; `cmd_line_ptr` then stays as in the file.
  if (chosen["old"] != 0)
    host::overwrite(segment, 0x20, host::record_bytes(std::array<u16, 2>{0xa33f, CMDLINE_OFFSET}));
  else
    header.cmd_line_ptr = start + CMDLINE_OFFSET;
  if (chosen.contains("vid_mode")) header.vid_mode = chosen["vid_mode"];
  // A far pointer, segment in the high half: 0x07c0 * 16 is 0x7c00, so a label at 0x7d00 becomes
  // 0x07c00100.
  if (chosen["hook"] != 0)
    header.realmode_swtch = 0x07c0 << 16 | (boot_sector_address("hook") - BOOT_SECTOR_ADDRESS);
  header.code32_start = chosen["stop"] != 0 ? boot_sector_address("stop") : chosen["address"];
  // Must follow the copy of the image, which would put the file's unchanged header back.
  host::overwrite(segment, SETUP_HEADER_OFFSET, host::record_bytes(header));
  return segment;
}

host::bytes boot_disk(const host::bytes& segment, options& chosen) {
  host::bytes disk;
  host::append(disk, boot_sector().contents(*boot_sector().find_section(".text")));
  // Patches a 16-bit variable inside the boot sector's own bytes. The entry stays at one linear
  // address: entry=0x20 gives 0x2020:0 and entry=0 gives 0x2000:0x200, both 0x20200.
  const auto set = [&](const char* variable, u16 value) {
    host::overwrite(disk, boot_sector_address(variable) - BOOT_SECTOR_ADDRESS, host::record_bytes(value));
  };
  set("sectors", segment.size() / SECTOR_SIZE);
  set("setup_segment", chosen["segment"]);
  set("entry_segment", chosen["segment"] + chosen["entry"]);
  set("entry_offset", 0x200 - 16 * chosen["entry"]);
  set("stack_segment", chosen["ss"]);
  set("stack_pointer", chosen["sp"]);
  set("shut_a20", chosen["shut_a20"]);
  set("log_teletype", chosen["teletype"]);
  host::append(disk, segment);
  disk.resize(MIB);
  return disk;
}

}  // namespace

u64 boot_sector_address(const std::string& label) { return boot_sector().symbol_value(label); }

// QEMU itself puts the protected-mode part in place, above 1 MiB, where the BIOS leaves it alone.
words boot_sector_road(const boot_plan& plan, const host::scratch_folder& folder) {
  if (!plan.ramdisk.empty()) throw host::failure("the boot sector loads no RAM disk");
  options chosen = parse_options(plan.loader_options);
  const host::bytes image = host::read_file(plan.image);
  // From the file, not from the `sectors` option: loading fewer setup sectors doesn't move the
  // protected-mode part within the image.
  const u32 setup_sects = host::record_at<setup_header>(image, SETUP_HEADER_OFFSET).setup_sects;
  host::write_file(folder / "disk", boot_disk(setup_segment(image, plan.cmdline, chosen), chosen));
  host::write_file(folder / "high", host::byte_span(image).subspan((1 + setup_sects) * SECTOR_SIZE));
  return {"-drive", "format=raw,file=" + (folder / "disk").string(), "-device",
          "loader,addr=" + host::hex(chosen["address"]) + ",force-raw=on,file=" + (folder / "high").string()};
}

}  // namespace boot::test
