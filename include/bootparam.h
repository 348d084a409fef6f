// The boot parameter block and the records inside it: the contract between loaders, this image and the
// kernel.
#pragma once

#include "types.h"

namespace boot {

// Fixes the byte layout of the 4096-byte block through which a loader describes the machine to the
// kernel, and names values that its fields take. The setup header lies at the same offset in the
// image file and in the block, so one struct serves both. Data with no place in the block hangs
// off it as a chain of nodes that starts in the header. Packing keeps fields at unaligned offsets,
// and the assertions stop the build when a checked size or offset shifts.
constexpr u32 SETUP_HEADER_OFFSET = 0x1f1;  // in the image file and in the block alike
constexpr u32 SETUP_HEADER_MAGIC = fourcc("HdrS");
constexpr u16 BOOT_PROTOCOL_VERSION = 0x020f;
constexpr u32 CMDLINE_MAX_LENGTH = 0x7ff;  // without the terminator

constexpr u8 LOADFLAGS_HIGH_LOAD = 0x01;
constexpr u8 LOADFLAGS_RANDOMIZED = 0x02;
constexpr u8 LOADFLAGS_HEAP_OK = 0x80;

constexpr u16 XLOADFLAGS_ENTRY64 = 0x01;
constexpr u16 XLOADFLAGS_ABOVE_4G = 0x02;
constexpr u16 XLOADFLAGS_HANDOVER32 = 0x04;
constexpr u16 XLOADFLAGS_HANDOVER64 = 0x08;
constexpr u16 XLOADFLAGS_EFI_FROM_KERNEL = 0x10;
constexpr u16 XLOADFLAGS_5LEVEL = 0x20;
constexpr u16 XLOADFLAGS_5LEVEL_ENABLED = 0x40;
constexpr u16 XLOADFLAGS_MEM_ENCRYPT = 0x80;

// Begins at the odd offset 0x1f1, so the 16-bit `root_flags` follows at 0x1f2. Without packing,
// the compiler would leave a gap after the first byte and shift the rest.
struct [[gnu::packed]] setup_header {
  // Counts 512-byte sectors without the first one, which `protected_mode_offset` adds: 27 gives 28
  // * 512 = 14336.
  u8 setup_sects;
  u16 root_flags;
  u32 syssize;
  u16 ram_size;
  u16 vid_mode;
  u16 root_dev;
  u16 boot_flag;
  u16 jump;
  u32 header;
  u16 version;
  u32 realmode_swtch;
  u16 start_sys_seg;
  u16 kernel_version;
  u8 type_of_loader;
  u8 loadflags;
  u16 setup_move_size;
  u32 code32_start;
  u32 ramdisk_image;
  u32 ramdisk_size;
  u32 bootsect_kludge;
  u16 heap_end_ptr;
  u8 ext_loader_ver;
  u8 ext_loader_type;
  u32 cmd_line_ptr;
  u32 initrd_addr_max;
  u32 kernel_alignment;
  u8 relocatable_kernel;
  u8 min_alignment;
  u16 xloadflags;
  u32 cmdline_size;
  u32 hardware_subarch;
  u64 hardware_subarch_data;
  u32 payload_offset;
  u32 payload_length;
  u64 setup_data;
  u64 pref_address;
  u32 init_size;
  u32 handover_offset;
  u32 kernel_info_offset;
};
static_assert(sizeof(setup_header) == 123);

// Where the protected-mode part starts in the image file.
constexpr u32 protected_mode_offset(const setup_header& header) { return (header.setup_sects + 1) * 512; }

// The fixed underlying type keeps the field at four bytes and lets it hold a value without a name
// here, such as 6.
enum e820_type : u32 {
  E820_TYPE_RAM = 1,
  E820_TYPE_RESERVED = 2,
  E820_TYPE_ACPI = 3,
  E820_TYPE_NVS = 4,
  E820_TYPE_UNUSABLE = 5,
  E820_TYPE_PMEM = 7,
  E820_TYPE_SOFT_RESERVED = 0xefffffff,
};

struct [[gnu::packed]] boot_e820_entry {
  u64 addr;
  u64 size;
  e820_type type;
};
static_assert(sizeof(boot_e820_entry) == 20);

enum setup_data_type : u32 {
  SETUP_DATA_E820_EXTENSION = 1,
  SETUP_DATA_PCI_ROM = 3,
  SETUP_DATA_EFI_TABLES = 4,
  SETUP_DATA_DEVICE_PROPERTIES = 5,
  SETUP_DATA_CC_BLOB = 7,
  SETUP_DATA_INDIRECT = 0x80000000,
};

// A node of the chain that starts at `setup_header::setup_data`; `len` bytes of data follow it.
struct [[gnu::packed]] setup_data {
  u64 next;
  setup_data_type type;
  // Leaves out the 16 bytes of this record. A PCI ROM node with 0x8000 bytes of ROM has 64 - 16 +
  // 0x8000 = 0x8030 here.
  u32 len;
};
static_assert(sizeof(setup_data) == 16);

// The data of a SETUP_DATA_INDIRECT node.
struct [[gnu::packed]] setup_indirect {
  // The kind of data found at `addr`; the node around this record has SETUP_DATA_INDIRECT as its
  // own type.
  setup_data_type type;
  u32 reserved;
  u64 len;
  u64 addr;
};
static_assert(sizeof(setup_indirect) == 24);

// A whole SETUP_DATA_PCI_ROM node; `pcilen` bytes of ROM image follow it.
struct pci_setup_rom {
  setup_data data;
  u16 vendor;
  u16 devid;
  u32 padding;
  u64 pcilen;
  u64 segment;
  u64 bus;
  u64 device;
  u64 function;

  // `this + 1` steps over the whole 64-byte record, so the pointer is good only while the ROM
  // image directly follows the node in memory.
  u8* romdata() { return reinterpret_cast<u8*>(this + 1); }
};
static_assert(sizeof(pci_setup_rom) == 64);

// The data of a SETUP_DATA_EFI_TABLES node.
struct [[gnu::packed]] efi_setup_data {
  u64 fw_vendor;
  u64 unused;
  u64 tables;
  u64 smbios;
  u64 reserved[8];
};
static_assert(sizeof(efi_setup_data) == 96);

constexpr u32 EFI64_LOADER_SIGNATURE = fourcc("EL64");
constexpr u32 EFI32_LOADER_SIGNATURE = fourcc("EL32");

struct [[gnu::packed]] efi_info {
  u32 efi_loader_signature;
  u32 efi_systab;
  // The step from one descriptor to the next, which may exceed the descriptor struct. A map of
  // 4800 bytes with a step of 48 holds 100 entries.
  u32 efi_memdesc_size;
  u32 efi_memdesc_version;
  u32 efi_memmap;
  u32 efi_memmap_size;
  u32 efi_systab_hi;
  u32 efi_memmap_hi;
};
static_assert(sizeof(efi_info) == 32);

constexpr u8 VIDEO_MODE_MONOCHROME = 7;
constexpr u8 VIDEO_TYPE_EFI = 0x70;
constexpr u32 VIDEO_CAPABILITY_EXACT = 0x1;      // the firmware itself described the framebuffer
constexpr u32 VIDEO_CAPABILITY_HIGH_BASE = 0x2;  // `ext_lfb_base` counts

struct [[gnu::packed]] screen_info {
  u8 orig_x;
  u8 orig_y;
  u16 ext_mem_k;
  u16 orig_video_page;
  u8 orig_video_mode;
  u8 orig_video_cols;
  u8 flags;
  u8 unused2;
  u16 orig_video_ega_bx;
  u16 unused3;
  u8 orig_video_lines;
  // Holds a display type such as VIDEO_TYPE_EFI, not just yes or no.
  u8 orig_video_isVGA;
  u16 orig_video_points;
  u16 lfb_width;
  u16 lfb_height;
  u16 lfb_depth;
  u32 lfb_base;
  u32 lfb_size;
  u16 cl_magic;
  u16 cl_offset;
  u16 lfb_linelength;
  u8 red_size;
  u8 red_pos;
  u8 green_size;
  u8 green_pos;
  u8 blue_size;
  u8 blue_pos;
  u8 rsvd_size;
  u8 rsvd_pos;
  u16 vesapm_seg;
  u16 vesapm_off;
  u16 pages;
  u16 vesa_attributes;
  u32 capabilities;
  // The upper half of the framebuffer address, to be ignored unless VIDEO_CAPABILITY_HIGH_BASE is
  // set. With 0x40 here and 0 in `lfb_base`, the address is 0x4000000000.
  u32 ext_lfb_base;
  u8 reserved[2];
};
static_assert(sizeof(screen_info) == 64);

struct [[gnu::packed]] ist_info {
  u32 signature;
  u32 command;
  u32 event;
  u32 perf_level;
};

struct [[gnu::packed]] sys_desc_table {
  u16 length;
  u8 table[14];
};

struct [[gnu::packed]] olpc_ofw_header {
  u32 ofw_magic;
  u32 ofw_version;
  u32 cif_handler;
  u32 irq_desc_table;
};

// The answer of the BIOS's extended drive-parameter call.
struct [[gnu::packed]] edd_device_params {
  // The caller stores the buffer's size here before the call, because the BIOS reads it to learn
  // how much it may fill in.
  u16 length;
  u16 info_flags;
  u32 num_default_cylinders;
  u32 num_default_heads;
  u32 sectors_per_track;
  u64 number_of_sectors;
  u16 bytes_per_sector;
  u32 dpte_ptr;
  u16 key;
  u8 device_path_info_length;
  u8 reserved1[3];
  char host_bus_type[4];
  char interface_type[8];
  u8 interface_path[8];
  u8 device_path[16];
  u8 reserved2;
  u8 checksum;
};
static_assert(sizeof(edd_device_params) == 74);

struct [[gnu::packed]] edd_info {
  u8 device;
  u8 version;
  u16 interface_support;
  u16 legacy_max_cylinder;
  u8 legacy_max_head;
  u8 legacy_sectors_per_track;
  edd_device_params params;
};
static_assert(sizeof(edd_info) == 82);

// Unset is zero, so a cleared block differs from one where the state was looked up and stayed
// unknown.
enum efi_secureboot_mode : u8 {
  efi_secureboot_mode_unset,
  efi_secureboot_mode_unknown,
  efi_secureboot_mode_disabled,
  efi_secureboot_mode_enabled,
};

// The table takes 128 * 20 = 0xa00 bytes, from 0x2d0 to 0xcd0. The 8-bit `e820_entries` can
// express more than that, but entries beyond 128 belong in a SETUP_DATA_E820_EXTENSION node.
constexpr unsigned E820_TABLE_ENTRIES = 128;

// Members that share their type's name need the `struct` keyword, since the member name hides the
// type inside this scope. The padding arrays hold later fields in place, so a new field must take
// its bytes out of one of them.
struct [[gnu::packed]] boot_params {
  struct screen_info screen_info;
  u8 apm_bios_info[20];
  u8 padding1[4];
  u64 tboot_addr;
  struct ist_info ist_info;
  u64 acpi_rsdp_addr;
  u8 padding2[8];
  u8 hd0_info[16];
  u8 hd1_info[16];
  struct sys_desc_table sys_desc_table;
  struct olpc_ofw_header olpc_ofw_header;
  // This and the next two fields are the upper halves of the header's 32-bit `ramdisk_image`,
  // `ramdisk_size` and `cmd_line_ptr`. A ramdisk at 0x123456000 has 1 here and 0x23456000 there.
  u32 ext_ramdisk_image;
  u32 ext_ramdisk_size;
  u32 ext_cmd_line_ptr;
  u8 padding3[112];
  u32 cc_blob_address;
  u8 edid_info[128];
  struct efi_info efi_info;
  u32 alt_mem_k;
  u32 scratch;
  u8 e820_entries;
  u8 eddbuf_entries;
  u8 edd_mbr_sig_buf_entries;
  u8 kbd_status;
  efi_secureboot_mode secure_boot;
  u8 padding4[2];
  // Lies two bytes before the header, so a copy that starts at 0x1f1 leaves it as the loader had
  // it.
  u8 sentinel;  // 0xff in the file, so non-zero when a loader copied more than the header
  u8 padding5;
  setup_header hdr;
  u8 padding6[36];
  u32 edd_mbr_sig_buffer[16];
  boot_e820_entry e820_table[E820_TABLE_ENTRIES];
  u8 padding7[48];
  edd_info eddbuf[6];
  u8 padding8[276];
};
static_assert(sizeof(boot_params) == 4096);
// The total size alone would miss two mistakes that cancel out, so single offsets are checked too.
static_assert(offsetof(boot_params, acpi_rsdp_addr) == 0x070);
static_assert(offsetof(boot_params, ext_ramdisk_image) == 0x0c0);
static_assert(offsetof(boot_params, cc_blob_address) == 0x13c);
static_assert(offsetof(boot_params, efi_info) == 0x1c0);
static_assert(offsetof(boot_params, scratch) == 0x1e4);
static_assert(offsetof(boot_params, e820_entries) == 0x1e8);
static_assert(offsetof(boot_params, sentinel) == 0x1ef);
static_assert(offsetof(boot_params, hdr) == SETUP_HEADER_OFFSET);
static_assert(offsetof(boot_params, hdr.loadflags) == 0x211);
static_assert(offsetof(boot_params, hdr.heap_end_ptr) == 0x224);
static_assert(offsetof(boot_params, hdr.kernel_alignment) == 0x230);
static_assert(offsetof(boot_params, hdr.setup_data) == 0x250);
static_assert(offsetof(boot_params, hdr.init_size) == 0x260);
static_assert(offsetof(boot_params, edd_mbr_sig_buffer) == 0x290);
static_assert(offsetof(boot_params, e820_table) == 0x2d0);
static_assert(offsetof(boot_params, eddbuf) == 0xd00);

}  // namespace boot
