#pragma once
// Resource calls: Grafana forwards an HTTP request under /api/datasources/uid/<uid>/resources/
// to the plugin and relays the answer.
//   sdk::CallResourceResponse r; r.status = 200; r.body = "{}";
// Plain values.

#include <map>
#include <stop_token>
#include <string>
#include <vector>

#include "sdk/host/context.h"

namespace sdk {

// Header name → values, as the header arrived (names are not canonicalised).
using ResourceHeaders = std::map<std::string, std::vector<std::string>>;

struct CallResourceRequest {
  PluginContext pluginContext;
  std::string path;    // after "/resources/", normally without a leading "/" ("events")
  std::string method;  // "GET", "POST", …
  std::string url;     // path plus "?" and the raw query when there is one ("events?x=1")
  ResourceHeaders headers;
  std::string body;
  // Stopped when Grafana cancels the call, its deadline passes or the plugin is stopping.
  std::stop_token cancel = {};
};

struct CallResourceResponse {
  int status = 200;
  ResourceHeaders headers;
  std::string body;
};

}  // namespace sdk
