// The plugin process: builds the start-up tables, then serves the data source to Grafana.
#include <cstdlib>

#include "common/huge_pages.h"
#include "plugin/datasource.h"
#include "plugin/models/cache.h"
#include "plugin/models/column_converters.h"
#include "plugin/models/macro.h"
#include "sdk/host/serve.h"
#include "sdk/http/http_client.h"

int main() {
  common::mapLargeBlocksAlone();  // so memory goes back to the system after a large query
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

  return sdk::serve("zorvik-kql-datasource", plugin::instanceFactory(log), log);
}
