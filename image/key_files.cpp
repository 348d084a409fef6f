// What the key and the certificate for signing hold, read as the signing tool reads them: by the library's
// PEM readers, which pass over the blocks that they do not want. The signing tool's complaint about either
// file names neither, so each is read here first, for what a user may have given instead: the other file of
// the pair, an encrypted key, another kind of PEM block, a DER file, or a key of another pair.
#include "image/key_files.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <memory>

namespace boot::host {
namespace {

template <typename T, auto release>
struct released_by {
  void operator()(T* object) const { release(object); }
};
using key_ptr = std::unique_ptr<EVP_PKEY, released_by<EVP_PKEY, EVP_PKEY_free>>;
using cert_ptr = std::unique_ptr<X509, released_by<X509, X509_free>>;
using bio_ptr = std::unique_ptr<BIO, released_by<BIO, BIO_free_all>>;

// Signing has nobody to ask, so no pass phrase is given. That one was asked for tells an encrypted key.
int refuse_pass_phrase(char* /*buffer*/, int /*size*/, int /*for_writing*/, void* asked) {
  *static_cast<bool*>(asked) = true;
  return -1;
}

// Reads the file's bytes from their start.
bio_ptr reader(const bytes& data) {
  bio_ptr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  if (bio == nullptr) throw failure("out of memory");
  return bio;
}

struct file_contents {
  key_ptr key;                 // the first private key of its PEM blocks
  cert_ptr cert;               // the first certificate of its PEM blocks
  bool encrypted_key = false;  // a key block asked for a pass phrase
  // Its PEM blocks, by the names that the reader gives them, whether or not their contents could be read.
  bool pem = false, key_block = false, cert_block = false;
  // The whole file in DER form, looked for only when it holds no PEM block; an encrypted key counts.
  bool der_key = false, der_cert = false;
};

void read_block_names(const bytes& data, file_contents& held) {
  const bio_ptr bio = reader(data);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* contents = nullptr;
  long length = 0;
  while (PEM_read_bio(bio.get(), &name, &header, &contents, &length) == 1) {
    const std::string_view kind = name;
    held.pem = true;
    held.key_block |= kind.ends_with("PRIVATE KEY");
    held.cert_block |=
        kind == PEM_STRING_X509 || kind == PEM_STRING_X509_OLD || kind == PEM_STRING_X509_TRUSTED;
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(contents);
  }
}

void read_der(const bytes& data, file_contents& held) {
  const long size = static_cast<long>(data.size());
  const u8* start = data.data();
  held.der_cert = cert_ptr(d2i_X509(nullptr, &start, size)) != nullptr;
  start = data.data();
  bool encrypted = false;
  held.der_key = key_ptr(d2i_AutoPrivateKey(nullptr, &start, size)) != nullptr ||
                 key_ptr(d2i_PKCS8PrivateKey_bio(reader(data).get(), nullptr, refuse_pass_phrase,
                                                 &encrypted)) != nullptr ||
                 encrypted;
}

file_contents read_contents(const path& file) {
  const bytes data = read_file(file);
  file_contents held;
  // An empty buffer is no buffer to the readers, and a larger one than they take is no key file.
  if (data.empty() || data.size() > INT_MAX) return held;
  held.key.reset(
      PEM_read_bio_PrivateKey(reader(data).get(), nullptr, refuse_pass_phrase, &held.encrypted_key));
  bool asked = false;
  held.cert.reset(PEM_read_bio_X509(reader(data).get(), nullptr, refuse_pass_phrase, &asked));
  read_block_names(data, held);
  if (!held.pem) read_der(data, held);
  ERR_clear_error();
  return held;
}

// A block that bears the right name but cannot be read is left to the signing tool, whose complaint says why.
void check_key(const std::string& name, const file_contents& held) {
  if (held.key != nullptr) return;
  if (held.encrypted_key)
    throw failure(name +
                  ": an encrypted private key, which signing cannot use: write an unencrypted copy with "
                  "`openssl pkey -in " +
                  name + " -out plain.key`, which asks for the pass phrase, and give that as KEY");
  if (held.cert != nullptr || held.der_cert)
    throw failure(name + ": a certificate, given as the key: give it as CERT, and its private key as KEY");
  if (held.key_block) return;
  if (held.pem)
    throw failure(
        name +
        ": a PEM file without a private key: KEY takes a \"PRIVATE KEY\" or \"RSA PRIVATE KEY\" block");
  if (held.der_key)
    throw failure(name +
                  ": not a private key in PEM form; convert a DER key with `openssl pkey -inform DER -in " +
                  name + " -out key.pem`, and give that as KEY");
  throw failure(
      name +
      ": not a private key in PEM form, nor in DER form: KEY takes a \"PRIVATE KEY\" or \"RSA PRIVATE "
      "KEY\" block");
}

void check_cert(const std::string& name, const file_contents& held) {
  if (held.cert != nullptr) return;
  if (held.key != nullptr || held.encrypted_key || held.der_key)
    throw failure(name +
                  ": a private key, given as the certificate: give it as KEY, and its certificate as CERT");
  if (held.cert_block) return;
  if (held.pem)
    throw failure(name + ": a PEM file without a certificate: CERT takes a \"CERTIFICATE\" block");
  if (held.der_cert)
    throw failure(name +
                  ": not a certificate in PEM form; convert a DER certificate with `openssl x509 -inform DER "
                  "-in " +
                  name + " -out cert.pem`, and give that as CERT");
  throw failure(name +
                ": not a certificate in PEM form, nor in DER form: CERT takes a \"CERTIFICATE\" block");
}

}  // namespace

void check_key_files(const path& key, const path& cert) {
  const file_contents key_file = read_contents(key);
  check_key(key.string(), key_file);
  const file_contents cert_file = read_contents(cert);
  check_cert(cert.string(), cert_file);
  if (key_file.key == nullptr || cert_file.cert == nullptr) return;
  const bool pair = X509_check_private_key(cert_file.cert.get(), key_file.key.get()) == 1;
  ERR_clear_error();
  if (!pair)
    throw failure(key.string() + ": the key KEY is not the private key of the certificate CERT, " +
                  cert.string() + ": give the key and the certificate of one pair");
}

}  // namespace boot::host
