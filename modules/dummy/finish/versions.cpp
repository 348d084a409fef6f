// The table that ties a module to one build of the kernel.
#include "modules/dummy/finish/versions.h"

#include <set>
#include <sstream>

#include "kernel/module.h"

namespace boot::host {
namespace {

std::vector<std::string> lines_of(const path& file) {
  std::vector<std::string> lines;
  std::istringstream text(read_text(file));
  for (std::string line; std::getline(text, line);)
    if (!line.empty() && line[0] != '#') lines.push_back(line);
  return lines;
}

std::map<std::string, u32> read_exports(const path& file) {
  std::map<std::string, u32> crcs;
  for (const std::string& line : lines_of(file)) {
    std::istringstream words(line);
    std::string name;
    u32 crc;
    if (!(words >> std::hex >> crc >> name)) throw failure(file.string() + ": not a CRC and a name: " + line);
    crcs[name] = crc;
  }
  return crcs;
}

// An import that the compiler slipped in, say `memcpy`, is better noticed here than when the module is
// loaded.
void check_imports(const object& module, const std::vector<std::string>& listed) {
  std::multiset<std::string> unused(listed.begin(), listed.end());
  for (const object_symbol& symbol : module.symbols)
    if (symbol.is_import() && !unused.extract(symbol.name))
      throw failure(symbol.name + " is used but not listed");
  if (!unused.empty()) throw failure(*unused.begin() + " is listed but not used");
}

}  // namespace

void add_versions(object& module, const path& imports, const path& exports) {
  std::vector<std::string> names = lines_of(imports);
  about_file(imports, [&] { check_imports(module, names); });
  names.emplace_back(MODULE_LAYOUT);

  const std::map<std::string, u32> crcs = read_exports(exports);
  object_section& table = module.sections["__versions"] = {.alignment = alignof(modversion_info)};
  for (const std::string& name : names) {
    if (!crcs.contains(name)) throw failure(exports.string() + ": the kernel does not export " + name);
    modversion_info version{.crc = crcs.at(name)};
    if (name.size() >= sizeof version.name) throw failure("the name " + name + " is too long");
    name.copy(version.name, name.size());
    append(table.contents, record_bytes(version));
  }
}

}  // namespace boot::host
