// The plugin process: builds the start-up tables, then serves the data source to Grafana.
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "common/memory/huge_pages.h"
#include "plugin/datasource.h"
#include "plugin/models/time_widening.h"
#include "plugin/models/column_converters.h"
#include "plugin/models/macro.h"
#include "sdk/host/serve.h"
#include "sdk/http/http_client.h"

namespace {

// Grafana sets GF_PLUGIN_MAX_RESPONSE_BYTES from "max_response_bytes" in the plugin's section of
// its configuration; it may also come from Grafana's own environment.
constexpr const char* kMaxResponseBytesVariable = "GF_PLUGIN_MAX_RESPONSE_BYTES";

// The limit on one QueryData answer: the variable's positive byte count, else the protocol's most.
size_t maxResponseBytes(const sdk::Logger& log) {
  const char* raw = std::getenv(kMaxResponseBytesVariable);
  if (raw == nullptr || *raw == '\0') return sdk::kMaxResponseBytes;
  const std::string_view text(raw);
  size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0) {
    log.warn("ignoring a maximum response size that is no positive number of bytes",
             {{"variable", kMaxResponseBytesVariable}, {"value", text}});
    return sdk::kMaxResponseBytes;
  }
  return std::min(value, sdk::kMaxResponseBytes);
}

}  // namespace

int main() {
  common::memory::mapLargeBlocksAlone();  // so memory goes back to the system after a large query
  const sdk::Logger log = sdk::Logger::toStderr();
  // Before any thread starts: it takes SSLKEYLOGFILE out of the environment, then sets libcurl
  // up; neither is safe while another thread runs.
  const sdk::HttpGlobal http;

  // The process-wide tables are built once, before serving, and only read afterwards; a pattern
  // that does not compile stops the start.
  for (auto ready : {plugin::prepareMacros(), plugin::prepareResolutionPattern(), plugin::prepareQueryErrorPattern()}) {
    if (!ready) {
      log.error(ready.error().text());
      return EXIT_FAILURE;
    }
  }
  (void)plugin::columnTypeConverters();

  sdk::ServeOptions options;
  options.maxResponseBytes = maxResponseBytes(log);
  return sdk::serve("zorvik-kql-datasource", plugin::instanceFactory(log), log, options);
}
