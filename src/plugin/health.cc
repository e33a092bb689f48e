// The health check: one test query to the service, and a hint chosen from its error.
#include <array>

#include "plugin/datasource.h"
#include "plugin/redact.h"

namespace plugin {
namespace {

struct HealthHint {
  std::array<std::string_view, 5> phrases;  // empty entries are unused
  std::string_view message;
};

// Checked in order; the first hint with a phrase in the error text decides.
constexpr HealthHint kHints[] = {
    {{"Unauthorized", "Forbidden"}, "check your Host, API Key, API Secret or Account ID"},
    {{"i/o timeout", "no route to host"}, "storage data access service unavailable"},
    {{"Timeout exceeded while awaiting headers", "timeout awaiting response headers"},
     "kelvora suite database unavailable"},
    {{"no such host", "malformed error response", "connection refused", "server gave HTTP response to HTTPS client",
      "network is unreachable"},
     "check your host url"},
};

}  // namespace

std::string healthMessage(const common::Error& clientError) {
  const std::string& text = clientError.text();
  for (const HealthHint& hint : kHints) {
    for (std::string_view phrase : hint.phrases) {
      if (!phrase.empty() && text.find(phrase) != std::string::npos) return std::string(hint.message);
    }
  }
  return text;
}

common::Result<sdk::CheckHealthResult> SampleDatasource::CheckHealth(sdk::CheckHealthRequest request) const {
  const std::stop_token cancel = request.cancel;
  if (log().enabled(sdk::LogLevel::Debug)) {
    log().debug("CheckHealth called", {{"request", redactedRequestJson(std::move(request))}});
  }
  auto tested = client.TestRequest(*settings, cancel);
  if (tested) return sdk::CheckHealthResult{sdk::HealthStatus::Ok, "Data source is working", {}};
  log().debug("error connecting data source", {{"error", tested.error()}});
  return sdk::CheckHealthResult{sdk::HealthStatus::Error, userText(healthMessage(tested.error())), {}};
}

}  // namespace plugin
