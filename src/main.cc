// The plugin process: builds the start-up tables, then serves the data source to Grafana.
#include <malloc.h>

#include <cstdlib>

#include "plugin/datasource.h"
#include "plugin/models/cache.h"
#include "plugin/models/column_converters.h"
#include "plugin/models/macro.h"
#include "sdk/host/serve.h"
#include "sdk/http/http_client.h"

int main() {
  // Blocks of 1 MiB or more are mapped on their own and go back to the system when freed. Left to
  // itself, glibc raises that threshold after the first large free and keeps later large blocks
  // in its heaps: after a 100,000-row query the process stayed at twice its idle size.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  const sdk::Logger log = sdk::Logger::toStderr();
  // Before any thread starts: libcurl's global set-up is not thread-safe.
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
