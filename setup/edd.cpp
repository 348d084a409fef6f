// The enhanced disk information and the MBR signatures of the BIOS's hard disks.
#include "setup/edd.h"

#include "arch/real_mode.h"
#include "setup/bios.h"
#include "setup/console.h"
#include "setup/heap.h"
#include "setup/params.h"
#include "unpacker/runtime/string.h"

namespace boot::setup {
namespace {

constexpr u8 FIRST_HARD_DISK = 0x80;
constexpr unsigned HARD_DISKS = sizeof boot_params.edd_mbr_sig_buffer / sizeof(u32);

constexpr u16 READ_ONE_SECTOR = 0x0201;
constexpr u16 GET_GEOMETRY = 0x0800;
constexpr u16 CHECK_EXTENSIONS = 0x4100;
constexpr u16 GET_DEVICE_PARAMS = 0x4800;
constexpr u16 EXTENSIONS_QUESTION = 0x55aa;
constexpr u16 EXTENSIONS_ANSWER = 0xaa55;

constexpr u32 MBR_SIZE = 512;
constexpr u32 MBR_SIGNATURE_OFFSET = 0x1b8;
constexpr u32 MBR_MAGIC_OFFSET = 0x1fe;
constexpr u16 MBR_MAGIC = 0xaa55;

enum class edd_option { on, skip_mbr, off };

edd_option read_edd_option() {
  char value[8];
  if (setup_cmdline_value_lookup("edd", value, sizeof value) <= 0) return edd_option::on;
  if (strcmp(value, "skipmbr") == 0 || strcmp(value, "skip") == 0) return edd_option::skip_mbr;
  return strcmp(value, "off") == 0 ? edd_option::off : edd_option::on;
}

void prepare_call(bios_regs& regs, u16 function, u8 drive) {
  bios_regs_init(&regs);
  regs.ax = function;
  regs.dl = drive;
}

// False for a drive without the extensions.
bool read_edd_info(u8 drive, edd_info& info) {
  bios_regs in, out;
  prepare_call(in, CHECK_EXTENSIONS, drive);
  in.bx = EXTENSIONS_QUESTION;
  bios_intcall(BIOS_DISK, &in, &out);
  if (out.carry() || out.bx != EXTENSIONS_ANSWER) return false;
  info.device = drive;
  info.version = out.ah;
  info.interface_support = out.cx;

  info.params.length = sizeof info.params;
  in.ax = GET_DEVICE_PARAMS;
  in.si = arch::near_offset(&info.params);
  bios_intcall(BIOS_DISK, &in, nullptr);

  prepare_call(in, GET_GEOMETRY, drive);
  in.es = 0;
  bios_intcall(BIOS_DISK, &in, &out);
  if (!out.carry()) {
    // The cylinder's two high bits lie above the six of the sector.
    info.legacy_max_cylinder = join16(out.cl >> 6, out.ch);
    info.legacy_max_head = out.dh;
    info.legacy_sectors_per_track = out.cl & 0x3f;
  }
  return true;
}

// Aligned to its size, so that it crosses no DMA boundary. Null if the heap has no such place: its end is
// what keeps the sector off the stack, which a loader may have put right behind `heap_end_ptr`.
u8* sector_buffer(u32 size) {
  if (size < MBR_SIZE || (size & (size - 1)) != 0) return nullptr;
  const u32 padding = -arch::linear_address(setup_heap) & (size - 1);
  if (!heap_has_room(padding + size)) return nullptr;
  u8* buffer = setup_heap + padding;
  return arch::near_offset(buffer) + size <= boot_params.hdr.heap_end_ptr ? buffer : nullptr;
}

void read_mbr_signature(u8 drive, u32 sector_size) {
  u8* sector = sector_buffer(sector_size);
  if (sector == nullptr) return;
  memset(sector, 0, sector_size);
  constexpr u16 CYLINDER_0_SECTOR_1 = 1;
  if (bios_call(BIOS_DISK, READ_ONE_SECTOR, arch::near_offset(sector), CYLINDER_0_SECTOR_1, drive).carry())
    return;

  const unsigned slot = drive - FIRST_HARD_DISK;
  boot_params.edd_mbr_sig_buffer[slot] = load<u32>(sector + MBR_SIGNATURE_OFFSET);
  if (load<u16>(sector + MBR_MAGIC_OFFSET) == MBR_MAGIC) boot_params.edd_mbr_sig_buf_entries = slot + 1;
}

void probe_drive(u8 drive, edd_option option) {
  edd_info info{};
  if (read_edd_info(drive, info) && boot_params.eddbuf_entries < count_of(boot_params.eddbuf))
    boot_params.eddbuf[boot_params.eddbuf_entries++] = info;
  if (option == edd_option::on)
    read_mbr_signature(drive, info.params.bytes_per_sector != 0 ? info.params.bytes_per_sector : MBR_SIZE);
}

}  // namespace

void edd_query() {
  const edd_option option = read_edd_option();
  if (option == edd_option::off) return;

  // Some BIOSes hang here, so the way out is on the screen first.
  const bool quiet = setup_cmdline_flag_lookup("quiet") != 0;
  if (!quiet) setup_puts("Probing EDD (edd=off to disable)... ");
  for (unsigned i = 0; i < HARD_DISKS; i++) probe_drive(FIRST_HARD_DISK + i, option);
  if (!quiet) setup_puts("ok\n");
}

}  // namespace boot::setup
