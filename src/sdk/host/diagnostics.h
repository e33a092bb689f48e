#pragma once
// Health checks: Grafana's "Save & test" and the health API ask the data source whether it works.
//   return sdk::CheckHealthResult{sdk::HealthStatus::Ok, "Data source is working"};
// Plain values.

#include <map>
#include <stop_token>
#include <string>

#include "sdk/host/context.h"

namespace sdk {

struct CheckHealthRequest {
  PluginContext pluginContext;
  std::map<std::string, std::string> headers;
  // Stopped when Grafana cancels the call, its deadline passes or the plugin is stopping.
  std::stop_token cancel = {};
};

// The numbers are the protocol's.
enum class HealthStatus { Unknown = 0, Ok = 1, Error = 2 };

struct CheckHealthResult {
  HealthStatus status = HealthStatus::Unknown;
  std::string message;
  std::string jsonDetails;  // empty, or the text of a JSON object
};

}  // namespace sdk
