// Putting the image file together. An offset in the file is also the address in the loaded PE image.
#include "image/assemble.h"

#include <zlib.h>

#include <algorithm>

#include "bootparam.h"
#include "build_settings.h"
#include "image/payload.h"
#include "pe.h"

namespace boot::host {
namespace {

constexpr u32 SECTOR_SIZE = 512;
constexpr u32 SETUP_JUMP_OFFSET = 0x200;  // several header fields count from here
constexpr u32 HEADERS_SIZE = PAGE_SIZE;

// Tells loaders that this PE file also has a boot header.
constexpr u32 DOS_KERNEL_MAGIC = 0x818223cd;

constexpr kernel_info KERNEL_INFO = {.magic = fourcc("QToP"),
                                     .fixed_size = sizeof(kernel_info),
                                     .total_size = sizeof(kernel_info),
                                     .max_setup_data_type = SETUP_DATA_INDIRECT | 9};

static_assert(sizeof SBAT_TEXT <= PAGE_SIZE);

// Where the two links put things.
class layout {
 public:
  layout(const elf_file& setup, const elf_file& protected_mode)
      : setup_(setup), protected_mode_(protected_mode) {}

  // A symbol of the setup program as an offset in the file.
  [[nodiscard]] u32 in_setup(const char* symbol) const { return setup_.symbol_value(symbol); }

  // The protected-mode part's own offset in the file.
  [[nodiscard]] u32 head() const { return in_setup("compat_table") + PAGE_SIZE; }

  // A symbol of the protected-mode part, counted from its start or from the file's.
  [[nodiscard]] u32 from_head(const char* symbol) const { return protected_mode_.symbol_value(symbol); }
  [[nodiscard]] u32 in_file(const char* symbol) const { return head() + from_head(symbol); }

 private:
  const elf_file& setup_;
  const elf_file& protected_mode_;
};

void copy_sections(bytes& file, u32 offset, const elf_file& part) {
  for (const elf_section& section : part.sections())
    if ((section.sh_flags & SHF_ALLOC) != 0 && !part.contents(section).empty())
      overwrite(file, offset + section.sh_addr, part.contents(section));
}

// The protected-mode part moves to the top of [output, output + init_size) and unpacks below itself, so what
// there is to choose is how far above `output` it starts.
u32 choose_init_size(const layout& at, byte_span member, const build_constants& constants) {
  const auto start_to_put = [&](const char* symbol, u64 at_least) {
    return at_least - min<u64>(at_least, at.from_head(symbol));
  };
  const u64 start = std::max({
      // Inflation must never write over packed bytes that it has yet to read,
      start_to_put("_payload", inflation_lead(member)),
      // and neither it nor the kernel may reach the running code, its stack or its page tables.
      start_to_put("_text", max<u64>(constants.payload_unpacked_len, constants.kernel_mem_size) + 1),
      // A part loaded at `output` uses the copy's stack before it moves: keep that clear of its own
      // variables.
      u64{at.from_head("_ebss") - at.from_head("_bss")},
  });
  return align_up(start, PAGE_SIZE) + at.from_head("_end");
}

setup_header make_boot_header(const layout& at, u32 payload_length, u32 init_size) {
  constexpr u8 SHORT_JUMP = 0xeb;
  return {
      .setup_sects = static_cast<u8>(at.head() / SECTOR_SIZE - 1),
      .root_flags = 1,
      .syssize = at.from_head("_edata") / 16,
      .vid_mode = 0xffff,
      .boot_flag = 0xaa55,
      .jump = static_cast<u16>(SHORT_JUMP | (at.in_setup("setup_start") - (SETUP_JUMP_OFFSET + 2)) << 8),
      .header = SETUP_HEADER_MAGIC,
      .version = BOOT_PROTOCOL_VERSION,
      .start_sys_seg = 0x1000,
      .kernel_version = static_cast<u16>(at.in_setup("version_text") - SETUP_JUMP_OFFSET),
      .loadflags = LOADFLAGS_HIGH_LOAD,
      .setup_move_size = 0x8000,
      .code32_start = 1 * MIB,
      .heap_end_ptr = static_cast<u16>(at.in_setup("setup_stack_top") - SETUP_JUMP_OFFSET),
      .initrd_addr_max = 0x7fffffff,
      .kernel_alignment = KERNEL_ALIGNMENT,
      .relocatable_kernel = 1,
      .min_alignment = __builtin_ctzll(KERNEL_ALIGNMENT),
      .xloadflags = XLOADFLAGS_ENTRY64 | XLOADFLAGS_ABOVE_4G | XLOADFLAGS_HANDOVER32 | XLOADFLAGS_HANDOVER64 |
                    XLOADFLAGS_EFI_FROM_KERNEL | XLOADFLAGS_5LEVEL | XLOADFLAGS_5LEVEL_ENABLED,
      .cmdline_size = CMDLINE_MAX_LENGTH,
      .payload_offset = at.from_head("_payload"),
      .payload_length = payload_length,
      .pref_address = KERNEL_LINK_ADDRESS,
      .init_size = init_size,
      .handover_offset = at.from_head("handover_entry32"),
      .kernel_info_offset = at.from_head("_kernel_info"),
  };
}

pe_section make_section(std::string_view name, u32 start, u32 file_end, u32 memory_end, u32 characteristics) {
  pe_section section{.virtual_size = memory_end - start,
                     .virtual_address = start,
                     .size_of_raw_data = file_end - start,
                     .pointer_to_raw_data = start,
                     .characteristics = characteristics | PE_SECTION_READABLE};
  name.copy(section.name, sizeof section.name);
  return section;
}

pe_headers make_pe_headers(const layout& at) {
  constexpr u32 FOR_LOADERS = PE_SECTION_INITIALISED_DATA | PE_SECTION_DISCARDABLE;
  const u32 compat = at.in_setup("compat_table");
  const u32 text = at.head();
  const u32 sbat = at.in_file("_sbat");
  const u32 data = at.in_file("_data");
  const u32 end = at.in_file("_end");
  return {
      .dos = {.magic = DOS_MAGIC,
              .kernel_magic = DOS_KERNEL_MAGIC,
              .pe_offset = offsetof(pe_headers, signature)},
      .signature = PE_SIGNATURE,
      .coff = {.machine = PE_MACHINE_X86_64,
               .number_of_sections = std::extent_v<decltype(pe_headers::sections)>,
               .number_of_symbols = 1,
               .size_of_optional_header = sizeof(pe_optional_header),
               .characteristics =
                   PE_FILE_EXECUTABLE | PE_FILE_NO_LINE_NUMBERS | PE_FILE_NO_DEBUG_INFORMATION},
      .optional = {.magic = PE32_PLUS_MAGIC,
                   .linker_version = {2, 20},
                   .size_of_code = data - text,
                   .size_of_initialized_data = end - data,
                   .address_of_entry_point = at.in_file("pe_entry64"),
                   .base_of_code = text,
                   .section_alignment = PAGE_SIZE,
                   .file_alignment = SECTOR_SIZE,
                   .image_version = {3, 0},
                   .size_of_image = end,
                   .size_of_headers = HEADERS_SIZE,
                   .subsystem = PE_SUBSYSTEM_EFI_APPLICATION,
                   .dll_characteristics = PE_DLL_NX_COMPATIBLE,
                   .number_of_rva_and_sizes = std::extent_v<decltype(pe_optional_header::directories)>},
      .sections = {make_section(".setup", HEADERS_SIZE, compat, compat, FOR_LOADERS),
                   make_section(".compat", compat, text, text, FOR_LOADERS),
                   make_section(".text", text, sbat, sbat, PE_SECTION_CODE | PE_SECTION_EXECUTABLE),
                   make_section(".sbat", sbat, data, data, FOR_LOADERS),
                   make_section(".data", data, at.in_file("_edata"), end,
                                PE_SECTION_INITIALISED_DATA | PE_SECTION_WRITABLE)},
  };
}

// Its one record is followed by zeros, which end the table.
compat_entry make_compat_entry(const layout& at) {
  constexpr u8 ENTRY_POINT_RECORD = 1;
  return {ENTRY_POINT_RECORD, sizeof(compat_entry), PE_MACHINE_IA32, at.in_file("compat_entry32")};
}

// Stored without the final inversion, so that the CRC of the whole unsigned file comes out as 0.
void store_image_crc32(bytes& file) {
  const size_t length = file.size() - sizeof(u32);
  const u32 image_crc32 = ~crc32_z(0, file.data(), length);
  overwrite(file, length, record_bytes(image_crc32));
}

}  // namespace

bytes assemble_image(const elf_file& setup, const elf_file& protected_mode, byte_span member,
                     const build_constants& constants) {
  const layout at(setup, protected_mode);
  bytes file(at.in_file("_edata"));
  copy_sections(file, 0, setup);
  copy_sections(file, at.head(), protected_mode);

  overwrite(file, at.in_file("_payload"), member);
  overwrite(file, at.in_file("_build_constants"), record_bytes(constants));
  overwrite(file, at.in_file("_kernel_info"), record_bytes(KERNEL_INFO));
  overwrite(file, at.in_file("_sbat"), bytes_of(SBAT_TEXT));
  overwrite(file, at.in_setup("compat_table"), record_bytes(make_compat_entry(at)));

  overwrite(file, 0, record_bytes(make_pe_headers(at)));
  std::fill(&file[sizeof(pe_headers)], &file[SETUP_HEADER_OFFSET], 0xff);  // `sentinel` is among these
  overwrite(file, SETUP_HEADER_OFFSET,
            record_bytes(make_boot_header(at, member.size(), choose_init_size(at, member, constants))));
  store_image_crc32(file);
  return file;
}

}  // namespace boot::host
