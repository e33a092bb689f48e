#pragma once
// Resource calls: Grafana forwards an HTTP request under /api/datasources/uid/<uid>/resources/
// to the plugin and relays the answer.
//   sdk::CallResourceResponse r; r.status = 200; r.body = "{}";
// Plain values.

#include <map>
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
};

struct CallResourceResponse {
  int status = 200;
  ResourceHeaders headers;
  std::string body;
};

}  // namespace sdk
