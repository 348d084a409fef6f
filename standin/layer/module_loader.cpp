// Loading a module: checking that it was built for this kernel, linking it and starting it.
#include "standin/layer/module_loader.h"

#include "build_settings.h"
#include "efistub/format.h"
#include "standin/layer/module_image.h"
#include "unpacker/runtime/cmdline.h"
#include "unpacker/runtime/string.h"

namespace standin {
namespace {

constexpr char VERSION_MAGIC[] = KERNEL_RELEASE VERSION_MAGIC_OPTIONS;

// Relocations whose addends are in the places they patch. This kernel's modules carry theirs in the records.
constexpr u32 ELF_SECTION_RELOCATIONS_WITHOUT_ADDENDS = 9;

// Each step returns false once it has stored its reason in the result.
class loader {
 public:
  loader(module_memory& memory, export_table exports, load_result& result)
      : memory_(memory), exports_(exports), result_(result) {}

  void load(memory_range file, const char* cmdline) {
    if (open(file) && check_version_magic() && check_crc(MODULE_LAYOUT) && place_sections() && relocate() &&
        find_record() && set_parameters(cmdline) && run_init())
      result_.loaded = record_;
  }

 private:
  [[gnu::format(printf, 2, 3)]] bool refuse(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(result_.reason, sizeof result_.reason, format, args);
    va_end(args);
    return false;
  }

  bool open(memory_range file) {
    const char* problem = image_.open(file);
    return problem == nullptr || refuse("%s", problem);
  }

  bool check_version_magic() {
    const elf64_section_header strings = image_.section(image_.find_section(".modinfo"));
    for (u64 offset = 0; offset < module_image::size_in_file(strings);) {
      const char* text = image_.string_at(strings, offset);
      offset += strlen(text) + 1;
      if (skip_prefix(text, "vermagic="))
        return strcmp(text, VERSION_MAGIC) == 0 || refuse("wrong version magic \"%s\"", text);
    }
    return refuse("no version magic");
  }

  [[nodiscard]] const exported_symbol* find_export(const char* name) const {
    for (const exported_symbol& symbol : exports_)
      if (strcmp(symbol.name, name) == 0) return &symbol;
    return nullptr;
  }

  bool check_crc(const char* name) {
    const exported_symbol* symbol = find_export(name);
    if (symbol == nullptr) return refuse("unknown import %s", name);
    const elf64_section_header versions = image_.section(image_.find_section("__versions"));
    for (u64 i = 0; i < image_.count<modversion_info>(versions); i++) {
      const auto version = image_.record<modversion_info>(versions, i);
      if (strncmp(version.name, name, sizeof version.name) == 0)
        return version.crc == symbol->crc || refuse("wrong CRC for %s", name);
    }
    return refuse("no CRC for %s", name);
  }

  bool place_sections() {
    memset(&memory_, 0, sizeof memory_);
    u64 used = 0;
    for (unsigned i = 0; i < image_.section_count(); i++) {
      const elf64_section_header section = image_.section(i);
      if ((section.sh_flags & ELF_SECTION_ALLOCATED) == 0) continue;
      if (section.sh_addralign > alignof(module_memory)) return refuse("a section's alignment is too large");
      const u64 start = align_up(used, max<u64>(section.sh_addralign, alignof(u64)));
      used = saturating_add(start, section.sh_size);
      if (used > sizeof memory_) return refuse("the module is too large");
      placed_[i] = memory_.bytes + start;
      memmove(placed_[i], image_.contents(section), module_image::size_in_file(section));
    }
    return true;
  }

  // Null for a section that is not loaded.
  [[nodiscard]] u8* placed(unsigned section) const {
    return section < count_of(placed_) ? placed_[section] : nullptr;
  }

  bool resolve(const elf64_section_header& symbols, u32 index, u64& address) {
    if (index >= image_.count<elf64_symbol>(symbols)) return refuse("a relocation names no symbol");
    const auto symbol = image_.record<elf64_symbol>(symbols, index);
    if (symbol.st_shndx != ELF_UNDEFINED) {
      address = address_of(placed(symbol.st_shndx)) + symbol.st_value;
      return placed(symbol.st_shndx) != nullptr || refuse("a symbol lies outside the module");
    }
    const char* name = image_.string_at(image_.section(symbols.sh_link), symbol.st_name);
    if (!check_crc(name)) return false;
    address = address_of(find_export(name)->address);
    return true;
  }

  bool apply(const elf64_section_header& table, const elf64_relocation& relocation) {
    const u64 width = relocation.r_type == ELF_RELOCATION_64 ? sizeof(u64) : sizeof(u32);
    if (saturating_add(relocation.r_offset, width) > image_.section(table.sh_info).sh_size)
      return refuse("a relocation lies outside its section");
    u8* place = placed(table.sh_info) + relocation.r_offset;
    // A place that holds something already was patched twice, or its record has lost its addend.
    for (u64 i = 0; i < width; i++)
      if (place[i] != 0) return refuse("a relocation's place is not zero");
    u64 value = 0;
    if (!resolve(image_.section(table.sh_link), relocation.r_symbol, value)) return false;
    value += relocation.r_addend;

    switch (relocation.r_type) {
      case ELF_RELOCATION_64: store(place, value); return true;
      case ELF_RELOCATION_PC32:
      case ELF_RELOCATION_PLT32: value -= address_of(place); break;
      case ELF_RELOCATION_32S: break;
      default: return refuse("unknown relocation type %u", relocation.r_type);
    }
    store(place, low32(value));
    return static_cast<i64>(value) == static_cast<i32>(value) || refuse("a relocation does not reach");
  }

  bool relocate() {
    for (unsigned i = 0; i < image_.section_count(); i++) {
      const elf64_section_header table = image_.section(i);
      if (table.sh_type == ELF_SECTION_RELOCATIONS_WITHOUT_ADDENDS && placed(table.sh_info) != nullptr)
        return refuse("a relocation table without addends");
      if (table.sh_type != ELF_SECTION_RELOCATIONS) continue;
      // A table for a section that is not loaded, such as debug data, is left out; one that names no section
      // comes from a damaged file, whose code would go unpatched.
      if (table.sh_info >= image_.section_count()) return refuse("a relocation table names no section");
      if (placed(table.sh_info) == nullptr) continue;
      for (u64 n = 0; n < image_.count<elf64_relocation>(table); n++)
        if (!apply(table, image_.record<elf64_relocation>(table, n))) return false;
    }
    return true;
  }

  bool find_record() {
    const unsigned section = image_.find_section(".gnu.linkonce.this_module");
    record_ = reinterpret_cast<const struct module*>(placed(section));
    if (record_ == nullptr || image_.section(section).sh_size != sizeof *record_)
      return refuse("no module record");
    return (record_->init != nullptr && record_->exit != nullptr) || refuse("no init or no exit routine");
  }

  bool set_parameter(const kernel_param& param, const char* cmdline) {
    char option[2 * sizeof record_->name], value[32];
    snprintf(option, sizeof option, "%.*s.%s", int{sizeof record_->name}, record_->name, param.name);
    const int length = cmdline_value_lookup(address_of(cmdline), option, value, sizeof value);
    if (length < 0) return true;
    return (length < int{sizeof value} && param.ops->set(value, &param) == 0) ||
           refuse("bad value \"%s\" for %s", value, option);
  }

  bool set_parameters(const char* cmdline) {
    const unsigned section = image_.find_section("__param");
    const auto* params = reinterpret_cast<const kernel_param*>(placed(section));
    for (u64 i = 0; params != nullptr && i < image_.count<kernel_param>(image_.section(section)); i++)
      if (!set_parameter(params[i], cmdline)) return false;
    return true;
  }

  bool run_init() {
    result_.init_result = record_->init();
    return result_.init_result == 0 || refuse("its init routine returned %d", result_.init_result);
  }

  module_memory& memory_;
  export_table exports_;
  load_result& result_;
  module_image image_;
  u8* placed_[module_image::MAX_SECTIONS] = {};
  const struct module* record_ = nullptr;
};

}  // namespace

load_result load_module(memory_range file, const char* cmdline, module_memory& memory, export_table exports) {
  load_result result{};
  loader(memory, exports, result).load(file, cmdline);
  return result;
}

}  // namespace standin
