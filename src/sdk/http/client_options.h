#pragma once
// HTTP client options from the standard HTTP settings Grafana keeps for every data source: the
// timeout and pool keys, TLS flags and PEM material, basic auth and custom headers; and the
// response limit from Grafana's configuration.
//   auto opts = sdk::httpClientOptionsFromSettings({.jsonData = json, .secure = &secureMap});
// Stateless; safe from any thread.

#include <map>
#include <string>
#include <string_view>

#include "common/error.h"
#include "sdk/http/http_client.h"

namespace sdk {

struct HttpSettingsInput {
  std::string_view jsonData = {};                                    // the data source's JSON; empty: none
  const std::map<std::string, std::string>* secure = nullptr;  // decrypted secure values; may be null
  bool basicAuthEnabled = false;                                // the settings' own basic-auth switch
  std::string_view basicAuthUser = {};
  std::string_view user = {};  // the settings' legacy user; turns basic auth on when set
  // Grafana's configuration sent with the call that makes the instance; its GF_RESPONSE_LIMIT,
  // when above zero, becomes the response limit. May be null.
  const std::map<std::string, std::string>* grafanaConfig = nullptr;
};

// Fails when the JSON is not an object (null is fine) or a key that must hold text holds another
// kind ("url", "access", "basicAuthUser", "serverName", "httpHeaderName<i>").
common::Result<HttpClientOptions> httpClientOptionsFromSettings(const HttpSettingsInput& in);

}  // namespace sdk
