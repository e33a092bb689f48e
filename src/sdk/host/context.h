#pragma once
// What Grafana says about the caller of every plugin call: the plugin, the organisation, the user
// and, for data-source calls, the data source's settings (with its decrypted secrets).
//   const auto& ds = *request.pluginContext.dataSourceInstanceSettings;
// Plain values; copy or share read-only.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace sdk {

// The Grafana user a call is made for. Absent when Grafana itself makes the call (alerting).
struct User {
  std::string login;
  std::string name;
  std::string email;
  std::string role;  // organisation role: "Admin", "Editor", "Viewer"
};

// One configured data source, as Grafana keeps it.
struct DataSourceInstanceSettings {
  int64_t id = 0;  // numeric id; the instance cache is keyed by it
  std::string uid;
  std::string name;
  std::string type;  // the plugin id (not sent per data source; filled from the plugin context)
  std::string url;
  std::string user;
  std::string database;
  bool basicAuthEnabled = false;
  std::string basicAuthUser;
  std::string jsonData;  // the raw JSON text of the plain settings; may be empty
  // Secrets in the clear: never log, print or store them.
  std::map<std::string, std::string> decryptedSecureJsonData;
  int64_t lastUpdatedMS = 0;  // last settings change, Unix epoch milliseconds
  std::string apiVersion;
};

struct PluginContext {
  int64_t orgId = 0;
  std::string pluginId;
  std::string pluginVersion;
  std::string userAgent;
  std::string apiVersion;
  std::optional<User> user;
  // Absent on calls that are not about one data source.
  std::optional<DataSourceInstanceSettings> dataSourceInstanceSettings;
  // Grafana's configuration for plugins ("GF_APP_URL", feature toggles, proxy settings…).
  std::map<std::string, std::string> grafanaConfig;
};

}  // namespace sdk
