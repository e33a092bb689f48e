/*
 * Builds a TrustStore from two environment values and two candidate lists. The file search and the
 * directory search are independent: the first stops at one readable file, the second joins every
 * existing directory with colons. Both add what they tried to looked, whether or not it was found,
 * so the text is ready for an error message. Paths that fail their check are simply left out.
 */
#include "sdk/http/trust_store.h"

#include <cstdio>
#include <filesystem>
#include <string>

namespace sdk {
namespace {

bool isSet(const char* env) { return env != nullptr && *env != '\0'; }

// Readable, not just present: Go takes the first file it manages to read. A directory, a device
// or a dangling link is passed over.
bool isReadableRegularFile(const std::string& path) {
  // With an error_code, a failed lookup gives false instead of throwing.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  std::fclose(f);
  return true;
}

bool isDirectory(const std::string& path) {
  std::error_code ec;
  // Empty list items, such as the one between the colons of /a::/b, are refused here.
  return !path.empty() && std::filesystem::is_directory(path, ec);
}

std::string describeWellKnown(std::string_view kind, std::span<const std::string_view> paths, std::string_view env) {
  std::string out;
  if (paths.empty()) {
    out.append("no ").append(kind);
  } else {
    out.append("the ").append(kind);
    for (size_t i = 0; i < paths.size(); ++i) out.append(i == 0 ? " " : ", ").append(paths[i]);
  }
  return out.append(" (").append(env).append(" is not set)");
}

}  // namespace

TrustStore findTrustStore(const char* certFileEnv, const char* certDirEnv, std::span<const std::string_view> files,
                          std::span<const std::string_view> dirs) {
  TrustStore ts;

  // A set but unreadable SSL_CERT_FILE leaves caFile empty; the well-known files are not tried in
  // its place.
  if (isSet(certFileEnv)) {
    if (isReadableRegularFile(certFileEnv)) ts.caFile = certFileEnv;
    ts.looked.append("SSL_CERT_FILE=").append(certFileEnv);
  } else {
    for (std::string_view f : files) {
      if (std::string path(f); isReadableRegularFile(path)) {
        ts.caFile = std::move(path);
        break;
      }
    }
    ts.looked = describeWellKnown("files", files, "SSL_CERT_FILE");
  }
  ts.looked.append("; ");

  auto addDir = [&](std::string_view d) {
    if (std::string path(d); isDirectory(path)) {
      if (!ts.caDirs.empty()) ts.caDirs.push_back(':');
      ts.caDirs.append(path);
    }
  };
  if (isSet(certDirEnv)) {
    // OpenSSL's separator, which Go follows too.
    std::string_view rest(certDirEnv);
    while (true) {
      const size_t colon = rest.find(':');
      // For the last item colon is npos and substr takes all that is left: /a:/b gives /a, then
      // /b.
      addDir(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    ts.looked.append("SSL_CERT_DIR=").append(certDirEnv);
  } else {
    for (std::string_view d : dirs) addDir(d);
    ts.looked.append(describeWellKnown("directories", dirs, "SSL_CERT_DIR"));
  }
  return ts;
}

}  // namespace sdk
