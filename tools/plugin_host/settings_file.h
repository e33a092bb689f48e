#pragma once
// The data source settings file of `plugin-host`: what Grafana would hold for one data source,
// with plain "jsonData" and "secureJsonData" parts.
//   {"id": 1, "uid": "zk", "name": "Zorvik", "lastUpdated": 1700000000000,
//    "jsonData": {"host": "https://127.0.0.1:8443"}, "secureJsonData": {"apiKey": "…"},
//    "grafanaConfig": {"GF_APP_URL": "http://localhost:3000"}}
// Pure functions.

#include <string_view>

#include "common/error.h"
#include "sdk/host/context.h"

namespace tools {

// The plugin context a call carries for this data source (plugin id and settings filled in).
// Keys: id, uid, name, url, user, database, basicAuth, basicAuthUser, lastUpdated (Unix ms),
// apiVersion, orgId, jsonData (object), secureJsonData and grafanaConfig (objects of strings).
// Unknown keys are refused, so a misspelt key is not silently ignored.
common::Result<sdk::PluginContext> parseSettingsFile(std::string_view json, std::string_view pluginId);

// The context without a settings file: data source 1, named "plugin-host", empty settings.
sdk::PluginContext defaultPluginContext(std::string_view pluginId);

}  // namespace tools
