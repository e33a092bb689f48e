/*
 * Produces a TLS certificate and private key as PEM text, either generated in memory or read from
 * two files, and turns such text into OpenSSL objects. A pair read from files goes through
 * parseIdentity before it is returned, so it has parsed and matched; a generated pair is signed
 * with its own key and is not parsed again. OpenSSL handles sit in unique_ptr, so an early return
 * frees them. Failures come back as error values whose reason is taken from the calling thread's
 * OpenSSL error queue, so the error has to be built right after the call that failed.
 */
#include "tools/query_service/tls_identity.h"

#include <cstdint>
#include <fstream>
#include <sstream>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace tools {

// Defined here rather than inline so that the header needs only the forward declarations in
// openssl/types.h.
void X509Free::operator()(X509* p) const noexcept { X509_free(p); }
void EvpPkeyFree::operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }

namespace {

struct BioFree {
  void operator()(BIO* p) const noexcept { BIO_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// `what` followed by OpenSSL's own reason for the most recent failure; empties the error queue of
// this thread so a later failure does not report a stale reason.
common::Error opensslError(std::string_view what) {
  std::string text(what);
  // The queue can hold several entries for one failure; the last is the newest. Zero means it is
  // empty, and then the message is `what` alone.
  const unsigned long code = ERR_peek_last_error();
  if (code != 0) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    text.append(": ").append(reason);
  }
  ERR_clear_error();
  return common::Error(std::move(text));
}

// Encrypted keys are refused rather than prompting on the terminal for a pass phrase.
int noPassphrase(char*, int, int, void*) { return 0; }

BioPtr memoryBio() { return BioPtr(BIO_new(BIO_s_mem())); }

std::string bioText(BIO* bio) {
  char* data = nullptr;
  // `data` points into memory that the BIO still owns, so the text is copied out before the caller
  // frees the BIO.
  const long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

bool addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject are the same certificate because it signs itself. The "hash" key identifier
  // is computed from the subject's public key, so the key must be set on `cert` before that
  // extension is added.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  // X509_add_ext stores a copy (-1 appends it), so `ext` is still owned here and is freed whether
  // or not the add succeeded.
  const bool added = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return added;
}

common::Result<std::string> readFile(const std::string& path, std::string_view what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return common::fail("cannot open the " + std::string(what) + " file " + path);
  std::ostringstream text;
  // An empty file gives empty text rather than an error here; loadIdentity then fails when the PEM
  // is parsed.
  text << in.rdbuf();
  if (in.bad()) return common::fail("cannot read the " + std::string(what) + " file " + path);
  return std::move(text).str();
}

}  // namespace

common::Result<TlsIdentity> makeSelfSignedIdentity(const std::vector<std::string>& extraNames) {
  EvpPkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return std::unexpected(opensslError("cannot make a P-256 key"));
  X509Ptr cert(X509_new());
  if (!cert) return std::unexpected(opensslError("cannot make a certificate"));

  uint64_t serial = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) != 1) {
    return std::unexpected(opensslError("cannot draw a serial number"));
  }
  // The shift clears the top bit and the OR sets the lowest: a draw of 0 becomes 1, and 8 becomes
  // 5.
  serial = (serial >> 1) | 1;  // positive and non-zero, as certificate serials must be
  std::string altNames = "IP:127.0.0.1,DNS:localhost";
  for (const std::string& n : extraNames) {
    // The extension text is a comma-separated list: a name must not add entries of its own.
    if (n.empty() || n.find_first_of(",:= \t\n") != std::string::npos)
      return common::fail("not a host name: \"" + n + "\"");
    altNames += ",DNS:" + n;
  }
  // `name` is borrowed from the certificate, so adding entries edits the subject in place; it must
  // be complete before it is copied as the issuer. Version 2 means X.509 v3, which extensions
  // require. Signing comes last because the signature covers all the fields set before it, and the
  // first failing step skips the rest.
  X509_NAME* name = X509_get_subject_name(cert.get());
  const bool ok =
      X509_set_version(cert.get(), 2) == 1 &&
      ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial) == 1 &&
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600) != nullptr &&
      X509_set_pubkey(cert.get(), key.get()) == 1 &&
      X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("zorvik stand-in query service"), -1, -1, 0) == 1 &&
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0) == 1 &&
      X509_set_issuer_name(cert.get(), name) == 1 &&
      // CA:TRUE lets clients trust this one certificate as their CA; the names cover both ways
      // that tests and local runs address the loopback host.
      addExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") &&
      addExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign") &&
      addExtension(cert.get(), NID_ext_key_usage, "serverAuth") &&
      addExtension(cert.get(), NID_subject_key_identifier, "hash") &&
      addExtension(cert.get(), NID_subject_alt_name, altNames.c_str()) &&
      X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
  if (!ok) return std::unexpected(opensslError("cannot make the self-signed certificate"));

  BioPtr certBio = memoryBio(), keyBio = memoryBio();
  // No cipher is passed for the key, so it is written unencrypted, the only form parseIdentity
  // accepts.
  if (!certBio || !keyBio || PEM_write_bio_X509(certBio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return std::unexpected(opensslError("cannot write the certificate as PEM"));
  }
  return TlsIdentity{bioText(certBio.get()), bioText(keyBio.get())};
}

common::Result<TlsIdentity> loadIdentity(const std::string& certPath, const std::string& keyPath) {
  auto cert = readFile(certPath, "certificate");
  if (!cert) return std::unexpected(std::move(cert.error()));
  auto key = readFile(keyPath, "key");
  if (!key) return std::unexpected(std::move(key.error()));
  TlsIdentity id{std::move(*cert), std::move(*key)};
  // Parsed only as a check: the objects are dropped on return and the caller gets the PEM text.
  auto parsed = parseIdentity(id);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return id;
}

common::Result<ParsedIdentity> parseIdentity(const TlsIdentity& id) {
  // These BIOs read straight from the strings of `id` without copying, so `id` must outlive them;
  // the parsed objects do not depend on it.
  BioPtr certBio(BIO_new_mem_buf(id.certPem.data(), static_cast<int>(id.certPem.size())));
  BioPtr keyBio(BIO_new_mem_buf(id.keyPem.data(), static_cast<int>(id.keyPem.size())));
  if (!certBio || !keyBio) return std::unexpected(opensslError("cannot read PEM text"));
  // Only the first certificate in the text is read; any that follow it are ignored.
  ParsedIdentity parsed{X509Ptr(PEM_read_bio_X509(certBio.get(), nullptr, noPassphrase, nullptr)),
                        EvpPkeyPtr(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPassphrase, nullptr))};
  if (!parsed.cert) return std::unexpected(opensslError("the certificate is not a PEM certificate"));
  if (!parsed.key) return std::unexpected(opensslError("the key is not an unencrypted PEM private key"));
  // Compares the certificate's public key with the public part of `key`; validity dates and host
  // names are not looked at.
  if (X509_check_private_key(parsed.cert.get(), parsed.key.get()) != 1) {
    return std::unexpected(opensslError("the key does not belong to the certificate"));
  }
  return parsed;
}

}  // namespace tools
