// A test loader that UEFI firmware of either width starts from a disk. It enters the file "image" as the file
// "orders" says:
//
//   [OPTION=VALUE...] -- THE KERNEL'S COMMAND LINE
//
//   entry=sections   map the PE sections and call the PE entry or, on 32-bit firmware, the .compat entry
//   entry=handover   load the protected-mode part and call the handover entry, with the file "ramdisk" if any
//   offset=N         for the handover: start the part N bytes into its first page
//   at=ADDRESS       put the PE image, or the protected-mode part's first page, there
//   protect=1        make code read-only, and data and all free memory non-executable
#include "arch/firmware.h"
#include "efistub/firmware/call.h"
#include "efistub/firmware/records.h"
#include "efistub/memory_map.h"
#include "efistub/print.h"
#include "image_format.h"
#include "pe.h"
#include "unpacker/runtime/arguments.h"
#include "unpacker/runtime/number.h"
#include "unpacker/runtime/string.h"

#ifdef __x86_64__
#define EFI_FUNCTION __attribute__((ms_abi))
#else
#define EFI_FUNCTION
#endif

namespace boot {

// The stub's firmware layer serves this program too, and here the firmware is always of our own width.
u32 arch::call_firmware32(u32 function, u32 w1, u32 w2, u32 w3, u32 w4, u32 w5, u32 w6, u32 w7, u32 w8) {
  return pointer_to<u32(u32, u32, u32, u32, u32, u32, u32, u32)>(function)(w1, w2, w3, w4, w5, w6, w7, w8);
}

u64 arch::call_firmware64(u64 function, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5) {
  using service = u64(EFI_FUNCTION*)(u64, u64, u64, u64, u64);
  return reinterpret_cast<service>(static_cast<uintptr_t>(function))(a1, a2, a3, a4, a5);
}

namespace {

constexpr bool WIDE = sizeof(uintptr_t) == sizeof(u64);
constexpr u8 RUBBISH = 0xa5;
constexpr u32 HANDOVER64_DISTANCE = 0x200;

struct options {
  bool handover = false, protect = false;
  u32 offset = 0;
  u64 at = 0;
  const char* cmdline = "";
};

void check(efi_status status, const char16_t* what) {
  if (!failed(status)) return;
  text_output::console().write(u"test loader: failed to ");
  text_output::console().write(what);
  asm volatile("ud2");
}

// The last free pages below 4 GiB, full of rubbish.
u8* allocate(u32 size, efi_memory_type type = efi_memory_type::loader_data) {
  u64 address;
  check(alloc_pages_below(size, address, U32_MAX), u"find memory");
  free_pages_range(size, address);
  check(alloc_pages_at(size, address, type), u"allocate memory");
  return static_cast<u8*>(memset(pointer_to(address), RUBBISH, size));
}

// Where the options put it, or else as `allocate` does.
u8* place_code(u32 size, const options& chosen) {
  if (chosen.at == 0) return allocate(size, efi_memory_type::loader_code);
  check(alloc_pages_at(size, chosen.at, efi_memory_type::loader_code), u"allocate the chosen pages");
  return static_cast<u8*>(memset(pointer_to(chosen.at), RUBBISH, size));
}

// With a terminator behind it. A file that is not there is empty.
memory_range read_file(loaded_image self, const char16_t* name) {
  open_file root, file;
  check(protocol_on<file_system>(self.device()).open_volume(root), u"open the volume");
  if (failed(root.open_for_reading(name, file))) return {};
  efi_file_info info;
  check(file.get_info(info), u"size a file");
  u8* contents = allocate(info.file_size + 1);
  check(file.read(info.file_size, contents), u"read a file");
  contents[info.file_size] = 0;
  return {address_of(contents), info.file_size};
}

options parse_options(char* rest) {
  options chosen;
  for (char *name, *value; *(rest = skip_spaces(rest)) != '\0';) {
    rest = next_arg(rest, &name, &value);
    if (strcmp(name, "--") == 0) break;
    if (strcmp(name, "entry") == 0) chosen.handover = strcmp(value, "handover") == 0;
    if (strcmp(name, "offset") == 0) chosen.offset = memparse(value, nullptr);
    if (strcmp(name, "protect") == 0) chosen.protect = true;
    if (strcmp(name, "at") == 0) chosen.at = memparse(value, nullptr);
  }
  chosen.cmdline = rest;
  return chosen;
}

void protect(memory_range pages, u64 attributes) {
  const dxe_services services{address_of(find_config_table(dxe_services::GUID))};
  check(services.set_attributes(pages, EFI_MEMORY_WB | attributes), u"protect memory");
}

void protect_free_memory() {
  memmap_snapshot* map;
  check(fetch_memory_map(map, false), u"read the memory map");
  for (u32 offset = 0; offset < map->map_size; offset += map->descriptor_size) {
    const auto& memory = *pointer_to<efi_memory_descriptor>(map->descriptors() + offset);
    if (memory.type == efi_memory_type::conventional && memory.physical_start >= MIB)
      protect(range_of(memory), EFI_MEMORY_XP);
  }
}

u32 compat_entry_point(const u8* image, const pe_headers& headers) {
  for (const pe_section& section : headers.sections) {
    if (strncmp(section.name, ".compat", sizeof section.name) != 0) continue;
    for (const u8* next = image + section.virtual_address; next[0] != 0; next += next[1])
      if (const auto record = load<compat_entry>(next); record.machine == PE_MACHINE_IA32)
        return record.entry;
  }
  check(EFI_NOT_FOUND, u"find the .compat entry");
  return 0;
}

// The image takes over this program's handle, and with it its load options and its volume.
void set_load_options(loaded_image self, const char* cmdline) {
  const u32 units = strlen(cmdline) + 1;
  auto* text = reinterpret_cast<char16_t*>(allocate(units * sizeof(char16_t)));
  for (u32 i = 0; i < units; i++) text[i] = cmdline[i];
  auto& protocol = *pointer_to<efi_loaded_image_protocol<uintptr_t>>(self.self);
  protocol.load_options = address_of(text);
  protocol.load_options_size = units * sizeof(char16_t);
}

uintptr_t enter_sections(uintptr_t handle, const u8* file, const options& chosen) {
  const auto headers = load<pe_headers>(file);
  u8* image = place_code(headers.optional.size_of_image, chosen);
  for (const pe_section& section : headers.sections) {
    u8* place = image + section.virtual_address;
    memset(place, 0, section.virtual_size);
    memmove(place, file + section.pointer_to_raw_data, section.size_of_raw_data);
    if (chosen.protect)
      protect({address_of(place), section.virtual_size},
              ((section.characteristics & PE_SECTION_WRITABLE) != 0 ? 0 : EFI_MEMORY_RO) |
                  ((section.characteristics & PE_SECTION_EXECUTABLE) != 0 ? 0 : EFI_MEMORY_XP));
  }
  set_load_options(protocol_on<loaded_image>(handle), chosen.cmdline);
  if (chosen.protect) protect_free_memory();

  using entry_point = uintptr_t(EFI_FUNCTION*)(uintptr_t, uintptr_t);
  const u32 entry = WIDE ? headers.optional.address_of_entry_point : compat_entry_point(image, headers);
  return reinterpret_cast<entry_point>(image + entry)(handle, firmware_system_table);
}

void enter_by_handover(uintptr_t handle, const u8* file, const options& chosen) {
  auto& bp = *static_cast<boot_params*>(memset(allocate(sizeof(boot_params)), 0, sizeof(boot_params)));
  const memory_range ramdisk = read_file(protocol_on<loaded_image>(handle), u"ramdisk");
  bp.hdr = load<setup_header>(file + SETUP_HEADER_OFFSET);
  bp.hdr.type_of_loader = 0xff;
  bp.hdr.cmd_line_ptr = address_of(chosen.cmdline);
  bp.hdr.ramdisk_image = ramdisk.start;
  bp.hdr.ramdisk_size = ramdisk.size;

  u8* part = place_code(chosen.offset + bp.hdr.init_size, chosen) + chosen.offset;
  memmove(part, file + protected_mode_offset(bp.hdr), bp.hdr.syssize * 16);
  const u8* entry = part + bp.hdr.handover_offset + (WIDE ? HANDOVER64_DISTANCE : 0);
  pointer_to<void(uintptr_t, uintptr_t, boot_params*)>(address_of(entry))(handle, firmware_system_table, &bp);
}

}  // namespace

extern "C" EFI_FUNCTION uintptr_t loader_main(uintptr_t handle, uintptr_t system_table) {
  firmware_is_64bit = WIDE;
  firmware_system_table = system_table;
  const auto self = protocol_on<loaded_image>(handle);
  const options chosen = parse_options(pointer_to<char>(read_file(self, u"orders").start));
  const u8* file = pointer_to<u8>(read_file(self, u"image").start);
  if (!chosen.handover) return enter_sections(handle, file, chosen);
  enter_by_handover(handle, file, chosen);
  return narrow_status(EFI_LOAD_ERROR);
}

}  // namespace boot
