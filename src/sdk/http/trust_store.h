#pragma once
// Where this machine keeps its trusted root certificates, found the way Go programs find them, so
// that a fully static executable (whose TLS library has no usable compiled-in CA path) verifies
// servers on any Linux distribution:
//   - SSL_CERT_FILE, when set, is the only file tried; otherwise the distributions' well-known
//     bundle files, in order. The first one that is a readable regular file (symlinks followed)
//     is used.
//   - SSL_CERT_DIR, when set, is a colon-separated list of directories; otherwise the well-known
//     directories. Every one that exists is used.
// The directories are read the way OpenSSL reads them: a certificate is found by its subject-hash
// name (<hash>.0, ...), as update-ca-certificates and c_rehash lay them out.
//   const sdk::TrustStore& roots = sdk::systemTrustStore();
//   if (!roots.found()) ... roots.looked ...
// Immutable once made; safe from any thread.

#include <span>
#include <string>
#include <string_view>

namespace sdk {

struct TrustStore {
  std::string caFile = {};  // a PEM bundle; empty: none
  std::string caDirs = {};  // colon-separated, OpenSSL's CA path list; empty: none
  bool systemStore = false;  // the system's own store, which the TLS library reads itself (Windows)
  // What was tried, for the error when nothing was found, e.g. "the files /a, /b (SSL_CERT_FILE
  // is not set); SSL_CERT_DIR=/c". Paths and variable names only.
  std::string looked = {};

  bool found() const { return systemStore || !caFile.empty() || !caDirs.empty(); }
};

// Bundle files, most common first: Debian, Ubuntu, Alpine; Fedora, RHEL 6; openSUSE; older
// RHEL; RHEL 7+; Alpine and the BSDs.
inline constexpr std::string_view kWellKnownCaFiles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/tls/cacert.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",
};
inline constexpr std::string_view kWellKnownCaDirs[] = {
    "/etc/ssl/certs",
    "/etc/pki/tls/certs",
};

// The lookup itself, on the given environment values (null or empty: not set) and candidates.
TrustStore findTrustStore(const char* certFileEnv, const char* certDirEnv, std::span<const std::string_view> files,
                          std::span<const std::string_view> dirs);

// The process's answer from SSL_CERT_FILE, SSL_CERT_DIR and the well-known paths (on Windows:
// SSL_CERT_FILE, else the Windows certificate store), looked up once
// on first use: Go also loads the system roots once per process, and the plugin never changes its
// own environment, so every later lookup would give the same answer for the cost of file checks
// on each request.
const TrustStore& systemTrustStore();

}  // namespace sdk
