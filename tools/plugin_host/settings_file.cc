/*
 * Builds the plugin context for one data source from a JSON settings file. Parsing starts from the
 * default context and overwrites one field per key, so a file need only hold what differs. Small
 * typed readers turn a wrong JSON type into an error that names the key. The first bad or unknown
 * key ends the parse, and no partly filled context is returned.
 */
#include "tools/plugin_host/settings_file.h"

#include <string>

#include <simdjson.h>

#include "common/json_reader.h"

namespace tools {
namespace {

// Fails on the first value that is not a string, so numbers must be quoted in the file. If a name
// occurs twice, the later value wins.
common::Result<std::map<std::string, std::string>> stringMap(simdjson::dom::element v, std::string_view key) {
  simdjson::dom::object object;
  if (v.get(object) != simdjson::SUCCESS) return common::fail("\"" + std::string(key) + "\" must be an object");
  std::map<std::string, std::string> out;
  for (auto [name, value] : object) {
    std::string_view text;
    // Values are never quoted back: secure ones must not appear in any message.
    if (value.get(text) != simdjson::SUCCESS) {
      return common::fail("\"" + std::string(key) + "\": the value of \"" + std::string(name) + "\" must be a string");
    }
    out[std::string(name)] = std::string(text);
  }
  return out;
}

// Takes JSON integers that fit 64 signed bits; 1.5 and "1" are both refused.
common::Result<int64_t> integer(simdjson::dom::element v, std::string_view key) {
  int64_t n = 0;
  if (v.get(n) != simdjson::SUCCESS) return common::fail("\"" + std::string(key) + "\" must be an integer");
  return n;
}

// Returns a copy, because the view points into memory that belongs to the parser.
common::Result<std::string> text(simdjson::dom::element v, std::string_view key) {
  std::string_view s;
  if (v.get(s) != simdjson::SUCCESS) return common::fail("\"" + std::string(key) + "\" must be a string");
  return std::string(s);
}

}  // namespace

sdk::PluginContext defaultPluginContext(std::string_view pluginId) {
  sdk::PluginContext c;
  c.orgId = 1;
  c.pluginId = std::string(pluginId);
  c.pluginVersion = "1.0.0";
  c.userAgent = "plugin-host";
  c.user = sdk::User{"admin", "admin", "admin@localhost", "Admin"};
  // Creates the optional settings. parseSettingsFile dereferences them without a check and relies
  // on this.
  sdk::DataSourceInstanceSettings& s = c.dataSourceInstanceSettings.emplace();
  s.id = 1;
  s.uid = "plugin-host";
  s.name = "plugin-host";
  s.type = std::string(pluginId);
  return c;
}

common::Result<sdk::PluginContext> parseSettingsFile(std::string_view json, std::string_view pluginId) {
  // Owns the parsed document. The elements and views used below point into it, so it must live as
  // long as they do.
  simdjson::dom::parser parser;
  auto root = common::parseJson(parser, json);
  if (!root) return std::unexpected(common::wrap("settings file", std::move(root.error())));
  simdjson::dom::object object;
  if (root->get(object) != simdjson::SUCCESS) return common::fail("settings file: must hold a JSON object");

  sdk::PluginContext c = defaultPluginContext(pluginId);
  sdk::DataSourceInstanceSettings& s = *c.dataSourceInstanceSettings;
  for (auto [keyView, value] : object) {
    const std::string key(keyView);
    // Starts as success; a branch replaces it only when it has something to report.
    common::Result<void> ok;
    // Writes the field only after the value has passed its type check, and otherwise hands the
    // error back to the branch.
    auto setText = [&](std::string& field) {
      auto t = text(value, key);
      if (!t) return common::Result<void>(std::unexpected(t.error()));
      field = std::move(*t);
      return common::Result<void>();
    };
    auto setInt = [&](int64_t& field) {
      auto n = integer(value, key);
      if (!n) return common::Result<void>(std::unexpected(n.error()));
      field = *n;
      return common::Result<void>();
    };
    if (key == "id") ok = setInt(s.id);
    else if (key == "orgId") ok = setInt(c.orgId);
    else if (key == "lastUpdated") ok = setInt(s.lastUpdatedMS);
    else if (key == "uid") ok = setText(s.uid);
    else if (key == "name") ok = setText(s.name);
    else if (key == "url") ok = setText(s.url);
    else if (key == "user") ok = setText(s.user);
    else if (key == "database") ok = setText(s.database);
    else if (key == "basicAuthUser") ok = setText(s.basicAuthUser);
    else if (key == "apiVersion") ok = setText(s.apiVersion);
    else if (key == "basicAuth") {
      if (value.get(s.basicAuthEnabled) != simdjson::SUCCESS) ok = common::fail("\"basicAuth\" must be true or false");
    } else if (key == "jsonData") {
      // Kept as JSON text, not taken apart: the settings carry it in serialised form, and its
      // inner keys are not checked here.
      if (!value.is_object()) ok = common::fail("\"jsonData\" must be an object");
      else s.jsonData = simdjson::to_string(value);
    } else if (key == "secureJsonData") {
      auto m = stringMap(value, key);
      if (m) s.decryptedSecureJsonData = std::move(*m);
      else ok = std::unexpected(m.error());
    } else if (key == "grafanaConfig") {
      auto m = stringMap(value, key);
      if (m) c.grafanaConfig = std::move(*m);
      else ok = std::unexpected(m.error());
    } else {
      ok = common::fail("unknown key \"" + key + "\"");
    }
    // One exit for the errors of all branches, so that each gets the same "settings file" prefix.
    if (!ok) return std::unexpected(common::wrap("settings file", std::move(ok.error())));
  }
  return c;
}

}  // namespace tools
