// The whole job: check the kernel, pack it, link the protected-mode part around it, assemble and sign.
#include "image/make_image.h"

#include "bootparam.h"
#include "image/assemble.h"
#include "image/kernel.h"
#include "image/key_files.h"
#include "image/payload.h"
#include "image/reloc_table.h"
#include "pe.h"

namespace boot::host {
namespace {

bytes reloc_table_for(const image_request& request, const elf_file& kernel,
                      const build_constants& constants) {
  const bool given = !request.relocs.empty();
  const bytes file = given ? read_file(request.relocs) : bytes{};
  return about_file(given ? request.relocs : request.kernel, [&] {
    const kernel_reloc_table table = given ? parse_reloc_table(file) : derive_reloc_table(kernel, constants);
    check_reloc_table(table, constants);
    return serialize(table);
  });
}

// The payload lies in the middle of the code, so every kernel needs a link of its own.
elf_file link_protected_mode(const path& parts, u64 payload_size) {
  const scratch_folder scratch;
  run_checked({"ld", "-pie", "--no-dynamic-linker", "-z", "text", "-z", "noexecstack", "--gc-sections",
               "--fatal-warnings", "--no-ld-generated-unwind-info",
               "--defsym=_payload_size=" + hex(payload_size), "--script", parts / "image.ld",
               "--whole-archive", absolute(parts / "libprotected_mode.a"), "--output", scratch / "linked"});
  return read_elf(scratch / "linked");
}

// Also for files that do not exist yet, and so have no identity but their name.
bool same_file(const path& first, const path& second) {
  std::error_code unknown;
  if (equivalent(first, second, unknown)) return true;
  const path one = weakly_canonical(first, unknown);
  return !unknown && one == weakly_canonical(second, unknown) && !unknown;
}

// A missing folder would show only when the files are written, after all the work, and under the name of the
// first file written.
void check_folder_of(const path& output, const char* written) {
  const path folder = output.parent_path();
  std::error_code unknown;
  if (folder.empty() || is_directory(folder, unknown)) return;
  const char* wrong = exists(folder, unknown)
                          ? "is not a folder: give OUT in a folder"
                          : "does not exist: make it, or give OUT in a folder that exists";
  throw failure(folder.string() + ": the folder of " + written + ", " + output.string() + ", " + wrong);
}

// Writing the image over one of its inputs would lose that input, so no input may be one of the files
// written, whatever the path or link by which it is named.
void check_outputs_are_not_inputs(const image_request& request) {
  const std::pair<const path*, const char*> inputs[] = {{&request.kernel, "the kernel KERNEL"},
                                                        {&request.relocs, "the relocation table RELOCS"},
                                                        {&request.key, "the key KEY"},
                                                        {&request.cert, "the certificate CERT"}};
  const std::pair<const path*, const char*> outputs[] = {{&request.out, "the image OUT"},
                                                         {&request.symbols, "the symbol file"}};
  for (const auto& [output, written] : outputs) {
    if (output->empty()) continue;
    check_folder_of(*output, written);
    if (std::error_code unknown; exists(*output, unknown) && !is_regular_file(*output, unknown))
      throw failure(output->string() +
                    ": not a regular file, such as a folder or a device: give the name of a file");
    for (const auto& [input, role] : inputs) {
      if (!input->empty() && same_file(*output, *input))
        throw failure(output->string() + ": " + written + " would be written over " + role + ", " +
                      input->string() + ", which is the same file: give OUT another name");
    }
  }
  if (!request.symbols.empty() && same_file(request.out, request.symbols))
    throw failure(request.symbols.string() + ": the symbol file would be written over the image OUT, " +
                  request.out.string() + ", which is the same file: give OUT another name");
}

bytes sign(byte_span image, const path& key, const path& cert) {
  const scratch_folder scratch;
  write_file(scratch / "unsigned", image);
  try {
    run_checked(
        {"sbsign", "--key", key, "--cert", cert, "--output", scratch / "signed", scratch / "unsigned"});
  } catch (const failure& reason) {
    const bool about_cert = std::string_view(reason.what()).find("certificate") != std::string_view::npos;
    throw failure((about_cert ? cert : key).string() + ": " + reason.what());
  }
  // sbsign fills the PE checksum in, which would break `image_crc32`. The signature does not cover it.
  bytes file = read_file(scratch / "signed");
  overwrite(file, offsetof(pe_headers, optional.checksum), record_bytes(u32{0}));
  return file;
}

}  // namespace

image_summary make_image(const image_request& request) {
  check_outputs_are_not_inputs(request);
  if (request.key.empty() != request.cert.empty())
    throw failure(std::string("signing takes both a key and a certificate, and only ") +
                  (request.key.empty() ? "CERT" : "KEY") +
                  " was given: give both, or neither for an unsigned image");
  if (!request.key.empty()) check_key_files(request.key, request.cert);

  const elf_file kernel = read_elf(request.kernel);
  build_constants constants = about_file(request.kernel, [&] { return inspect_kernel(kernel); });
  bytes payload = kernel.data();
  append(payload, reloc_table_for(request, kernel, constants));
  about_file(request.kernel,
             [&] { check_kernel_size(payload.size(), "the file with its relocation table"); });

  const bytes member = gzip(payload);
  constants.payload_packed_len = member.size();
  constants.payload_unpacked_len = payload.size();

  const elf_file protected_mode = link_protected_mode(request.parts, member.size());
  bytes image = assemble_image(read_elf(request.parts / "setup.elf"), protected_mode, member, constants);
  if (!request.key.empty()) image = sign(image, request.key, request.cert);

  if (!request.symbols.empty()) write_file(request.symbols, protected_mode.data());
  write_file(request.out, image);
  return {constants, image.size(), record_at<setup_header>(image, SETUP_HEADER_OFFSET).init_size};
}

}  // namespace boot::host
