// finish-module: turns the compiled object into the signed file that the kernel loads, and its debug file.
#include <zlib.h>

#include <algorithm>
#include <iostream>

#include "kernel/module_file.h"
#include "modules/dummy/finish/code_sites.h"
#include "modules/dummy/finish/debug_data.h"
#include "modules/dummy/finish/versions.h"

namespace boot::host {
namespace {

// clang-format off
const std::vector<std::string> SECTION_ORDER = {
    ".note.gnu.build-id", ".note.Quelt",
    ".text", ".init.text", ".exit.text", "__mcount_loc",
    ".rodata.str1.1", ".modinfo", "__param", ".rodata",
    ".return_sites", ".call_sites", ".orc_unwind", ".orc_unwind_ip", "__versions",
    "__patchable_function_entries",
    ".data", ".exit.data", ".init.data", ".data..read_mostly", ".static_call_sites",
    ".gnu.linkonce.this_module", ".bss",
    ".BTF", ".symtab", ".strtab", ".shstrtab", ".gnu_debuglink"};
// clang-format on

// The module exports nothing. These are for the loader.
constexpr std::string_view GLOBAL_SYMBOLS[] = {"init_module", "cleanup_module", "__this_module"};

struct module_request {
  path object, imports, exports, key, cert, out;
};

module_request parse_arguments(std::span<char*> arguments) {
  module_request request;
  const std::map<std::string_view, path*> options = {
      {"--object", &request.object}, {"--imports", &request.imports}, {"--exports", &request.exports},
      {"--key", &request.key},       {"--cert", &request.cert},       {"--out", &request.out}};
  if (!parse_options(arguments, options) ||
      std::ranges::any_of(options, [](const auto& option) { return option.second->empty(); }))
    throw failure(
        "usage: finish-module --object FILE --imports FILE --exports FILE --key FILE --cert FILE --out FILE");
  return request;
}

object with_derived_sections(const path& file) {
  const elf_file compiled = read_elf(file);
  return about_file(file, [&] {
    object module = read_object(compiled);
    for (object_symbol& symbol : module.symbols)
      symbol.global = symbol.is_import() || std::ranges::count(GLOBAL_SYMBOLS, symbol.name) != 0;
    add_branch_sites(module);
    add_unwind_rows_and_types(module, file);
    add_prefix_symbols(module);  // last, because the prefixes count as functions
    return module;
  });
}

bytes debug_file_for(const path& compiled) {
  const scratch_folder scratch;
  run_checked({"objcopy", "--only-keep-debug", absolute(compiled), scratch / "debug"});
  return read_file(scratch / "debug");
}

void add_debug_link(object& module, const path& name, byte_span debug_file) {
  object_section& link = module.sections[".gnu_debuglink"] = {.flags = 0, .alignment = sizeof(u32)};
  append_string(link.contents, name);
  link.contents.resize(align_up(link.contents.size(), sizeof(u32)));
  append(link.contents, record_bytes(low32(crc32_z(0, debug_file.data(), debug_file.size()))));
}

void append_signature(bytes& image, const path& key, const path& cert) {
  const scratch_folder scratch;
  write_file(scratch / "image", image);
  run_checked({"openssl", "cms", "-sign", "-binary", "-noattr", "-nocerts", "-md", "sha256", "-inkey", key,
               "-signer", cert, "-in", scratch / "image", "-outform", "DER", "-out", scratch / "signature"});
  const bytes signature = read_file(scratch / "signature");
  append(image, signature);
  append(image, record_bytes(module_signature{.id_type = PKEY_ID_PKCS7,
                                              .sig_len = __builtin_bswap32(signature.size())}));
  append(image, bytes_of(SIGNATURE_MARKER));
}

void finish_module(const module_request& request) {
  object module = with_derived_sections(request.object);
  add_versions(module, request.imports, request.exports);

  const path debug_path = request.out.string() + ".debug";
  const bytes debug_file = debug_file_for(request.object);
  add_debug_link(module, debug_path.filename(), debug_file);

  bytes file = about_file(request.object, [&] { return write_object(module, SECTION_ORDER); });
  append_signature(file, request.key, request.cert);
  write_file(debug_path, debug_file);
  write_file(request.out, file);
}

}  // namespace
}  // namespace boot::host

int main(int argc, char** argv) {
  try {
    boot::host::finish_module(boot::host::parse_arguments({argv + 1, argv + argc}));
    return 0;
  } catch (const std::exception& reason) {
    std::cerr << reason.what() << "\n";
    return 1;
  }
}
