/*
 * Runs the lookup once, inside a static's initialisation, which C++ makes safe across threads.
 */
#include <cstdlib>

#include "sdk/http/trust_store.h"

namespace sdk {

const TrustStore& systemTrustStore() {
  static const TrustStore ts =
      findTrustStore(std::getenv("SSL_CERT_FILE"), std::getenv("SSL_CERT_DIR"), kWellKnownCaFiles, kWellKnownCaDirs);
  return ts;
}

}  // namespace sdk
