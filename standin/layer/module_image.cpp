// Reading a module's file.
#include "standin/layer/module_image.h"

#include "kernel/module_file.h"
#include "unpacker/runtime/string.h"

namespace standin {
namespace {

// The identification bytes of an ELF file for a 64-bit little-endian machine, after the magic.
constexpr u8 ELF_IDENTITY[] = {2, 1, 1};  // 64-bit, least significant byte first, version 1
constexpr unsigned ELF_IDENTITY_START = 4;

// What is left of the file without its signature; 0 if it does not end in one.
u64 elf_image_size(memory_range file) {
  constexpr u64 TRAILER_SIZE = sizeof(module_signature) + SIGNATURE_MARKER_SIZE;
  if (file.size < TRAILER_SIZE) return 0;
  const u64 before_trailer = file.size - TRAILER_SIZE;
  const u8* trailer = pointer_to<u8>(file.start + before_trailer);
  const auto signature = load<module_signature>(trailer);
  const u32 length = __builtin_bswap32(signature.sig_len);
  // Everything but the kind and the length belongs to other kinds of signature, and is zero in this one.
  const module_signature expected{.id_type = PKEY_ID_PKCS7, .sig_len = signature.sig_len};
  const bool is_signed = memcmp(trailer + sizeof signature, SIGNATURE_MARKER, SIGNATURE_MARKER_SIZE) == 0 &&
                         memcmp(&signature, &expected, sizeof signature) == 0 && length <= before_trailer;
  return is_signed ? before_trailer - length : 0;
}

}  // namespace

const char* module_image::open(memory_range file) {
  const u64 size = elf_image_size(file);
  if (size < sizeof header_) return "the file is cut short or not signed";
  file_ = pointer_to<u8>(file.start);
  header_ = load<elf64_header>(file_);
  if (!is_elf_file(file) ||
      memcmp(header_.e_ident + ELF_IDENTITY_START, ELF_IDENTITY, sizeof ELF_IDENTITY) != 0 ||
      header_.e_type != ELF_TYPE_RELOCATABLE || header_.e_machine != ELF_MACHINE_X86_64 ||
      header_.e_shentsize != sizeof(elf64_section_header))
    return "not a relocatable object for x86-64";
  if (section_count() > MAX_SECTIONS) return "too many sections";

  if (saturating_add(header_.e_shoff, section_count() * sizeof(elf64_section_header)) > size)
    return "the section headers are cut short";
  for (unsigned i = 0; i < section_count(); i++)
    if (saturating_add(section(i).sh_offset, size_in_file(section(i))) > size)
      return "a section is cut short";
  return nullptr;
}

elf64_section_header module_image::section(unsigned index) const {
  if (index == ELF_UNDEFINED || index >= section_count()) return {};
  return load<elf64_section_header>(file_ + header_.e_shoff + index * sizeof(elf64_section_header));
}

unsigned module_image::find_section(const char* name) const {
  for (unsigned i = 1; i < section_count(); i++)
    if (strcmp(string_at(section(header_.e_shstrndx), section(i).sh_name), name) == 0) return i;
  return ELF_UNDEFINED;
}

const char* module_image::string_at(const elf64_section_header& table, u64 offset) const {
  if (offset >= size_in_file(table)) return "";
  const auto* text = reinterpret_cast<const char*>(contents(table) + offset);
  const u64 room = table.sh_size - offset;
  return strnlen(text, room) < room ? text : "";
}

}  // namespace standin
