#pragma once
// The stand-in service's TLS certificate and key, as PEM text: a fresh self-signed certificate for
// 127.0.0.1 and localhost made in memory, or a pair read from files.
//   auto id = tools::makeSelfSignedIdentity();   // id->certPem doubles as the clients' CA
// Pure functions; the results are plain values owned by the caller.

#include <memory>
#include <string>
#include <vector>

#include <openssl/types.h>

#include "common/error.h"

namespace tools {

struct TlsIdentity {
  std::string certPem;
  std::string keyPem;  // a throwaway key for loopback tests; never logged
};

// A new P-256 key and a self-signed certificate valid from an hour ago for a year, naming
// 127.0.0.1, localhost and `extraNames` (host names) as subject alternative names, usable as its
// own trust anchor.
common::Result<TlsIdentity> makeSelfSignedIdentity(const std::vector<std::string>& extraNames = {});

// Reads a PEM certificate and a PEM private key and checks that they parse and belong together.
common::Result<TlsIdentity> loadIdentity(const std::string& certPath, const std::string& keyPath);

struct X509Free { void operator()(X509* p) const noexcept; };
struct EvpPkeyFree { void operator()(EVP_PKEY* p) const noexcept; };
using X509Ptr = std::unique_ptr<X509, X509Free>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

// The OpenSSL objects that a TLS server is set up from.
struct ParsedIdentity {
  X509Ptr cert;
  EvpPkeyPtr key;
};

// Parses both PEM texts of `id` and checks that the key belongs to the certificate.
common::Result<ParsedIdentity> parseIdentity(const TlsIdentity& id);

}  // namespace tools
