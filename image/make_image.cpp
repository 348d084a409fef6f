// The whole job: check the kernel, pack it, link the protected-mode part around it, assemble and sign.
#include "image/make_image.h"

#include "bootparam.h"
#include "image/assemble.h"
#include "image/kernel.h"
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

// The signing tool reads both files as PEM text, and its complaint about either names neither.
void check_pem(const path& file, const std::string& marker, const char* what) {
  if (read_text(file).find(marker) == std::string::npos)
    throw failure(file.string() + ": not " + what +
                  " in PEM form; convert a DER file with openssl's -outform PEM");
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
  if (request.key.empty() != request.cert.empty())
    throw failure("signing takes both a key and a certificate");
  if (!request.key.empty()) {
    check_pem(request.key, "PRIVATE KEY-----", "a private key");
    check_pem(request.cert, "-----BEGIN CERTIFICATE-----", "a certificate");
  }

  const elf_file kernel = read_elf(request.kernel);
  build_constants constants = about_file(request.kernel, [&] { return inspect_kernel(kernel); });
  bytes payload = kernel.data();
  append(payload, reloc_table_for(request, kernel, constants));
  about_file(request.kernel, [&] { check_kernel_size(payload.size()); });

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
