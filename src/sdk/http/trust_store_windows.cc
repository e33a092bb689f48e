#include <cstdlib>

#include "sdk/http/trust_store.h"

namespace sdk {

// TLS goes through Schannel, which checks servers against the Windows certificate store when it
// is given no file; SSL_CERT_FILE, when set, replaces the store as on Linux. Schannel reads no
// certificate directories, so SSL_CERT_DIR means nothing here.
const TrustStore& systemTrustStore() {
  static const TrustStore ts = [] {
    const char* file = std::getenv("SSL_CERT_FILE");
    if (file != nullptr && *file != '\0') return findTrustStore(file, nullptr, {}, {});
    return TrustStore{.systemStore = true, .looked = "the Windows certificate store"};
  }();
  return ts;
}

}  // namespace sdk
