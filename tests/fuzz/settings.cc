// Settings decoding: any plain settings bytes, with credentials that are easy to spot. No error
// text may show a credential unless the plain settings themselves hold it.

#include <string>

#include "fuzz/fuzz_check.h"
#include "plugin/models/settings.h"

namespace {

const plugin::SecureSettings kSecure = {
    {"apiKey", "zkFuzzKey-5b1e9c"}, {"apiSecret", "zkFuzzSecret-83d0fa"}, {"account", "zkFuzzAccount-27c4"}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view json = fuzzText(data, size);
  auto s = plugin::Load(json, kSecure);
  if (s) {
    ZK_FUZZ_CHECK(s->APIKey == kSecure.at("apiKey") && s->APISecret == kSecure.at("apiSecret") &&
                      s->Account == kSecure.at("account"),
                  "credentials come from the secure settings only");
    ZK_FUZZ_CHECK(s->QueryTimeout <= plugin::kMaxQueryTimeout, "query timeout within its limit");
    return 0;
  }
  for (const auto& [key, secret] : kSecure) {
    if (json.find(secret) != std::string_view::npos) continue;
    ZK_FUZZ_CHECK(s.error().text().find(secret) == std::string::npos, "a secure value in an error text");
  }
  return 0;
}
