#pragma once
// Requests as the debug log shows them: every decrypted secret replaced by its own key name, the
// forwarded headers that carry credentials replaced by their own names, and the password of every
// URL in the settings, headers and queries written as "***".
//   log.debug("QueryData called", {{"request", plugin::redactedRequestJson(request)}});
// Pure functions; safe from any thread.

#include <map>
#include <string>
#include <string_view>

#include "sdk/host/data.h"
#include "sdk/host/diagnostics.h"

namespace plugin {

// Sets "apiKey" and "apiSecret" to their names (adding them when absent) and every other value to
// its key.
void redactSecureData(std::map<std::string, std::string>& secure);

// Replaces the values of Authorization, Cookie and X-Id-Token (in any letter case, also with the
// "http_" prefix Grafana forwards them under) by their names.
void redactHeaders(std::map<std::string, std::string>& headers);

// `text` with the password of each URL in it ("https://user:password@host") written as "***";
// the text may be JSON, whose escapes inside a URL are taken as they come.
std::string redactUrlPasswords(std::string_view text);

// The whole request as JSON text, after redacting a copy of it.
std::string redactedRequestJson(sdk::QueryDataRequest request);
std::string redactedRequestJson(sdk::CheckHealthRequest request);

}  // namespace plugin
