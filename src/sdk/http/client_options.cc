#include "sdk/http/client_options.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "common/json_reader.h"

namespace sdk {
namespace {

using Element = simdjson::dom::element;
using Members = std::map<std::string_view, Element, std::less<>>;

// Go reads these keys with plain map look-ups: exact case, and the last duplicate wins.
common::Result<Members> membersOf(simdjson::dom::parser& parser, std::string_view json) {
  Members members;
  if (json.empty()) return members;  // Grafana sends no bytes when the data source has no JSON
  auto root = common::parseJson(parser, json);
  if (!root) return std::unexpected(root.error());
  if (root->is_null()) return members;
  simdjson::dom::object object;
  if (root->get(object)) {
    const char* kind = root->is_array() ? "array" : root->is_string() ? "string" : root->is_bool() ? "bool" : "number";
    return common::fail(std::string("json: cannot unmarshal ") + kind + " into Go value of type map[string]interface {}");
  }
  for (simdjson::dom::key_value_pair m : object) members[m.key] = m.value;
  return members;
}

const Element* find(const Members& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

// Absent: the default. Present but not a number: zero. A number: whole seconds, truncated.
std::chrono::nanoseconds secondsOf(const Members& m, std::string_view key, std::chrono::nanoseconds fallback) {
  const Element* e = find(m, key);
  if (!e) return fallback;
  double v = 0;
  if (!e->is_number() || e->get(v)) return std::chrono::nanoseconds(0);
  constexpr double kMaxSeconds = static_cast<double>(std::numeric_limits<int64_t>::max() / 1'000'000'000);
  v = std::clamp(std::trunc(v), -kMaxSeconds, kMaxSeconds);  // beyond ±292 years means "as long as it gets"
  return std::chrono::seconds(static_cast<int64_t>(v));
}

int64_t count(const Members& m, std::string_view key, int64_t fallback) {
  const Element* e = find(m, key);
  if (!e) return fallback;
  double v = 0;
  if (!e->is_number() || e->get(v)) return 0;
  constexpr double kLimit = 9.2e18;
  return static_cast<int64_t>(std::clamp(std::trunc(v), -kLimit, kLimit));
}

bool flag(const Members& m, std::string_view key) {
  const Element* e = find(m, key);
  bool v = false;
  return e && e->is_bool() && !e->get(v) && v;
}

// Go's settings reader asserts these keys to strings and would crash on another kind; we refuse
// the settings instead.
common::Result<std::string> text(const Members& m, std::string_view key) {
  const Element* e = find(m, key);
  if (!e) return std::string();
  std::string_view v;
  if (e->get(v)) return std::unexpected(common::jsonKindError(*e, "a string", common::JsonPath{}.field(key)));
  return std::string(v);
}

std::string secret(const std::map<std::string, std::string>* secure, const std::string& key) {
  if (!secure) return {};
  auto it = secure->find(key);
  return it == secure->end() ? std::string() : it->second;
}

// Go's canonical header key: each dash-separated word upper-case first, lower-case rest; names
// with characters outside a token are left as they are.
std::string canonicalHeaderName(std::string name) {
  for (char c : name) {
    const bool token = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       (c != 0 && std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos);
    if (!token) return name;
  }
  bool upper = true;
  for (char& c : name) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return name;
}

}  // namespace

common::Result<HttpClientOptions> httpClientOptionsFromSettings(const HttpSettingsInput& in) {
  using std::chrono::seconds;
  simdjson::dom::parser parser;
  auto parsed = membersOf(parser, in.jsonData);
  if (!parsed) return std::unexpected(parsed.error());
  const Members& m = *parsed;

  HttpClientOptions o;
  o.timeout = secondsOf(m, "timeout", seconds(30));
  o.dialTimeout = secondsOf(m, "dialTimeout", seconds(10));
  o.keepAlive = secondsOf(m, "httpKeepAlive", seconds(30));
  o.tlsHandshakeTimeout = secondsOf(m, "httpTLSHandshakeTimeout", seconds(10));
  o.expectContinueTimeout = secondsOf(m, "httpExpectContinueTimeout", seconds(1));
  o.maxConnsPerHost = count(m, "httpMaxConnsPerHost", 0);
  o.maxIdleConns = count(m, "httpMaxIdleConns", 100);
  o.maxIdleConnsPerHost = count(m, "httpMaxIdleConnsPerHost", 100);
  o.idleConnTimeout = secondsOf(m, "httpIdleConnTimeout", seconds(90));

  for (std::string_view key : {"access", "url"})
    if (auto v = text(m, key); !v) return std::unexpected(v.error());

  // Basic auth: the settings' switch first, then the legacy user, then the JSON's own keys.
  if (in.basicAuthEnabled) {
    o.basicAuth = HttpBasicAuth{std::string(in.basicAuthUser), secret(in.secure, "basicAuthPassword")};
  } else if (!in.user.empty()) {
    o.basicAuth = HttpBasicAuth{std::string(in.user), secret(in.secure, "password")};
  } else if (flag(m, "basicAuth")) {
    auto user = text(m, "basicAuthUser");
    if (!user) return std::unexpected(user.error());
    o.basicAuth = HttpBasicAuth{std::move(*user), secret(in.secure, "basicAuthPassword")};
  }

  const bool tlsAuth = flag(m, "tlsAuth");
  const bool tlsWithCA = flag(m, "tlsAuthWithCACert");
  o.tlsSkipVerify = flag(m, "tlsSkipVerify");
  if (tlsAuth || tlsWithCA) {
    auto serverName = text(m, "serverName");
    if (!serverName) return std::unexpected(serverName.error());
    o.serverName = std::move(*serverName);
    o.tlsCACert = secret(in.secure, "tlsCACert");
    o.tlsClientCert = secret(in.secure, "tlsClientCert");
    o.tlsClientKey = secret(in.secure, "tlsClientKey");
  }

  // httpHeaderName1, 2, ... up to the first gap; a name without a secure value is skipped.
  for (int i = 1;; ++i) {
    const std::string nameKey = "httpHeaderName" + std::to_string(i);
    if (!find(m, nameKey)) break;
    auto name = text(m, nameKey);
    if (!name) return std::unexpected(name.error());
    if (!in.secure) continue;
    auto value = in.secure->find("httpHeaderValue" + std::to_string(i));
    if (value == in.secure->end()) continue;
    o.headers.push_back({canonicalHeaderName(std::move(*name)), value->second});
  }

  // Grafana's configuration is part of what makes an instance anew when it changes, so reading
  // it once here follows every change. Unset or not a number: the client looks further.
  if (in.grafanaConfig) {
    if (auto it = in.grafanaConfig->find("GF_RESPONSE_LIMIT"); it != in.grafanaConfig->end())
      o.responseLimit = parseResponseLimit(it->second);
  }
  return o;
}

}  // namespace sdk
