/*
 * Turns query and health check requests into JSON text for the log, with their credentials masked.
 * Masking happens in two ways: secure settings and credential headers have their values replaced
 * by their own names before anything is written, while passwords inside URLs are cut out of the
 * text as it is written. Both redactedRequestJson overloads take the request by value, so the
 * caller's request keeps its real values.
 */
#include "plugin/redact.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "common/ascii.h"
#include "common/json_writer.h"

namespace plugin {
namespace {

using common::equalsIgnoreCase;

bool carriesCredentials(std::string_view name) {
  constexpr std::array<std::string_view, 3> kNames = {"Authorization", "Cookie", "X-Id-Token"};
  // A header may arrive with an "http_" prefix in any case, so "http_Cookie" is compared as
  // "Cookie".
  if (name.size() > 5 && equalsIgnoreCase(name.substr(0, 5), "http_")) name.remove_prefix(5);
  return std::any_of(kNames.begin(), kNames.end(), [&](std::string_view n) { return equalsIgnoreCase(name, n); });
}

void writeStringMap(common::JsonWriter& w, const std::map<std::string, std::string>& m) {
  w.beginObject();
  for (const auto& [k, v] : m) {
    w.key(k);
    // Masks passwords of URLs held in the values; the keys are written as they are.
    w.string(redactUrlPasswords(v));
  }
  w.endObject();
}

// Where the authority of a URL that starts at `from` ends: at its path, query or fragment, or
// where the text around it goes on (a closing quote, white space, a JSON-escaped slash).
size_t authorityEnd(std::string_view text, size_t from) {
  size_t i = from;
  while (i < text.size()) {
    const char c = text[i];
    // The cast matters where char is signed: a byte of a UTF-8 character would be negative, count
    // as below a blank and end the authority inside the password.
    if (c == '/' || c == '?' || c == '#' || c == '"' || static_cast<unsigned char>(c) <= ' ') break;
    if (c == '\\') {
      if (i + 1 < text.size() && text[i + 1] == '/') break;
      i += 2;  // an escaped character belongs to the password
      continue;
    }
    ++i;
  }
  // A backslash as the last character makes the step of two overshoot the end by one.
  return std::min(i, text.size());
}

void writePluginContext(common::JsonWriter& w, const sdk::PluginContext& c) {
  w.beginObject();
  w.key("orgId");
  w.integer(c.orgId);
  w.key("pluginId");
  w.string(c.pluginId);
  w.key("pluginVersion");
  w.string(c.pluginVersion);
  if (c.user) {
    w.key("user");
    w.beginObject();
    w.key("login");
    w.string(c.user->login);
    w.key("name");
    w.string(c.user->name);
    w.key("email");
    w.string(c.user->email);
    w.key("role");
    w.string(c.user->role);
    w.endObject();
  }
  if (c.dataSourceInstanceSettings) {
    const sdk::DataSourceInstanceSettings& s = *c.dataSourceInstanceSettings;
    w.key("dataSourceInstanceSettings");
    w.beginObject();
    w.key("id");
    w.integer(s.id);
    w.key("uid");
    w.string(s.uid);
    w.key("name");
    w.string(s.name);
    w.key("url");
    w.string(redactUrlPasswords(s.url));
    w.key("user");
    w.string(s.user);
    w.key("database");
    w.string(s.database);
    w.key("basicAuthEnabled");
    w.boolean(s.basicAuthEnabled);
    w.key("basicAuthUser");
    w.string(s.basicAuthUser);
    w.key("jsonData");
    // This is JSON text inside a JSON string, so its URLs may have escaped slashes, which
    // redactUrlPasswords also recognises.
    w.string(redactUrlPasswords(s.jsonData));
    w.key("decryptedSecureJsonData");
    // Written as found, apart from URL passwords: redactContext must have replaced the values by
    // now.
    writeStringMap(w, s.decryptedSecureJsonData);
    w.key("lastUpdatedMS");
    w.integer(s.lastUpdatedMS);
    w.endObject();
  }
  w.endObject();
}

// The request's own secrets never reach the log, whatever the caller passed in.
void redactContext(sdk::PluginContext& c, std::map<std::string, std::string>& headers) {
  if (c.dataSourceInstanceSettings) redactSecureData(c.dataSourceInstanceSettings->decryptedSecureJsonData);
  redactHeaders(headers);
}

}  // namespace

// Each value becomes its key, which still shows what was configured. The two entries set
// afterwards are added even when absent, so the log does not tell whether they were given.
void redactSecureData(std::map<std::string, std::string>& secure) {
  for (auto& [key, value] : secure) value = key;
  secure["apiSecret"] = "apiSecret";
  secure["apiKey"] = "apiKey";
}

void redactHeaders(std::map<std::string, std::string>& headers) {
  for (auto& [name, value] : headers) {
    if (carriesCredentials(name)) value = name;
  }
}

std::string redactUrlPasswords(std::string_view text) {
  std::string out;
  size_t copied = 0;
  for (size_t i = 0; i < text.size();) {
    // "://", or ":\/\/" as JSON may write it.
    size_t sep = text.find(':', i);
    if (sep == std::string_view::npos) break;
    size_t authStart = 0;
    if (text.substr(sep, 3) == "://") {
      authStart = sep + 3;
    } else if (text.substr(sep, 5) == ":\\/\\/") {
      authStart = sep + 5;
    } else {
      // Some other colon, such as the one after a JSON key; the search goes on just behind it.
      i = sep + 1;
      continue;
    }
    const size_t authEnd = authorityEnd(text, authStart);
    const std::string_view authority = text.substr(authStart, authEnd - authStart);
    // The last "@" ends the password and the first colon before it starts it, so a password with
    // "@" or ":" in it is masked whole. Without an "@" a colon only precedes a port, and nothing
    // is masked.
    const size_t at = authority.rfind('@');
    const size_t colon = at == std::string_view::npos ? at : authority.substr(0, at).find(':');
    if (colon != std::string_view::npos) {
      out.append(text.substr(copied, authStart + colon + 1 - copied)).append("***");
      copied = authStart + at;
    }
    i = std::max(authEnd, authStart);
  }
  // Nothing was masked: any masked URL leaves `copied` beyond its "://".
  if (copied == 0) return std::string(text);
  return out.append(text.substr(copied));
}

std::string redactedRequestJson(sdk::QueryDataRequest request) {
  // Has to come before the writing below, which puts out the secure settings and headers as it
  // finds them.
  redactContext(request.pluginContext, request.headers);
  common::JsonWriter w;
  w.beginObject();
  w.key("pluginContext");
  writePluginContext(w, request.pluginContext);
  w.key("headers");
  writeStringMap(w, request.headers);
  w.key("queries");
  w.beginArray();
  for (const sdk::DataQuery& q : request.queries) {
    w.beginObject();
    w.key("refId");
    w.string(q.refId);
    w.key("queryType");
    w.string(q.queryType);
    w.key("maxDataPoints");
    w.integer(q.maxDataPoints);
    w.key("intervalMS");
    w.integer(q.intervalMS);
    w.key("timeRange");
    w.beginObject();
    w.key("fromEpochMS");
    w.integer(q.timeRange.fromEpochMS);
    w.key("toEpochMS");
    w.integer(q.timeRange.toEpochMS);
    w.endObject();
    w.key("json");
    // The query model is logged as a string, not as nested JSON, so text that does not parse can
    // be logged too.
    w.string(redactUrlPasswords(q.json));
    w.endObject();
  }
  w.endArray();
  w.endObject();
  return w.take();
}

std::string redactedRequestJson(sdk::CheckHealthRequest request) {
  redactContext(request.pluginContext, request.headers);
  common::JsonWriter w;
  w.beginObject();
  w.key("pluginContext");
  writePluginContext(w, request.pluginContext);
  w.key("headers");
  writeStringMap(w, request.headers);
  w.endObject();
  return w.take();
}

}  // namespace plugin
