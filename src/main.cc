// The plugin process: builds the start-up tables, then serves the data source to Grafana.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <thread>

#include "common/duration.h"
#include "common/memory/huge_pages.h"
#include "common/memory/memory_budget.h"
#include "common/worker_pool.h"
#include "plugin/datasource.h"
#include "plugin/shared_store.h"
#include "plugin/models/time_widening.h"
#include "plugin/models/column_converters.h"
#include "plugin/models/macro.h"
#include "sdk/host/serve.h"
#include "sdk/http/http_client.h"
#include "sdk/platform/allocator.h"
#include "sdk/trace/tracer.h"

namespace {

constexpr int kMallocArenas = 2;

// Grafana hands each key of the plugin's section of its configuration ("[plugin.zorvik-kql-datasource]"
// in grafana.ini) to the plugin as GF_PLUGIN_<KEY>; the variables may also come from Grafana's
// own environment.
constexpr const char* kMaxResponseBytesVariable = "GF_PLUGIN_MAX_RESPONSE_BYTES";  // max_response_bytes
constexpr const char* kMaxConcurrentCallsVariable = "GF_PLUGIN_MAX_CONCURRENT_CALLS";  // max_concurrent_calls
constexpr const char* kCallQueueTimeoutVariable = "GF_PLUGIN_CALL_QUEUE_TIMEOUT";  // call_queue_timeout
constexpr const char* kResultCacheUrlVariable = "GF_PLUGIN_RESULT_CACHE_URL";  // result_cache_url
constexpr const char* kResultCacheCaFileVariable = "GF_PLUGIN_RESULT_CACHE_CA_FILE";  // result_cache_ca_file
constexpr const char* kResultCacheMaxValueBytesVariable =
    "GF_PLUGIN_RESULT_CACHE_MAX_VALUE_BYTES";  // result_cache_max_value_bytes
constexpr const char* kMemoryBudgetVariable = "GF_PLUGIN_MEMORY_BUDGET_BYTES";  // memory_budget_bytes
// How long a query's memory waits for another query to give room back before it fails.
constexpr std::chrono::milliseconds kMemoryBudgetWait{1000};
// The share of either queue's slots one data source may hold, in percent.
constexpr const char* kInstanceSlotShareVariable = "GF_PLUGIN_INSTANCE_SLOT_PERCENT";  // instance_slot_percent

// The variable's positive whole number, if it is set to one; any other value is ignored with a
// warning.
std::optional<size_t> positiveNumber(const char* variable, const sdk::Logger& log) {
  const char* raw = std::getenv(variable);
  if (raw == nullptr || *raw == '\0') return std::nullopt;
  const std::string_view text(raw);
  size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0) {
    log.warn("ignoring a setting that is no positive number", {{"variable", variable}, {"value", text}});
    return std::nullopt;
  }
  return value;
}

// The variable's positive duration, written as Go writes durations ("90s", "2m"), if it is one.
std::optional<std::chrono::milliseconds> positiveDuration(const char* variable, const sdk::Logger& log) {
  const char* raw = std::getenv(variable);
  if (raw == nullptr || *raw == '\0') return std::nullopt;
  auto parsed = common::parseDuration(raw);
  if (!parsed || *parsed <= std::chrono::nanoseconds(0)) {
    log.warn("ignoring a setting that is no positive duration", {{"variable", variable}, {"value", raw}});
    return std::nullopt;
  }
  return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(*parsed), std::chrono::milliseconds(1));
}

// The result cache shared with the other plugin processes, when the operator set one up; null
// (each process keeps its own cache only) without the setting or when it is unusable.
std::shared_ptr<plugin::SharedResultCache> sharedResultCache(const sdk::Logger& log) {
  const char* url = std::getenv(kResultCacheUrlVariable);
  if (url == nullptr || *url == '\0') return nullptr;
  const char* caFile = std::getenv(kResultCacheCaFileVariable);
  const size_t maxValueBytes =
      positiveNumber(kResultCacheMaxValueBytesVariable, log).value_or(plugin::kDefaultSharedValueBytes);
  auto store = plugin::makeSharedStore({.url = url, .caFile = caFile ? caFile : "", .maxValueBytes = maxValueBytes});
  if (!store) {
    log.warn("not using the shared result cache", {{"variable", kResultCacheUrlVariable}, {"error", store.error()}});
    return nullptr;
  }
  log.info("shared result cache", {{"url", store->description}, {"maxValueBytes", static_cast<int64_t>(maxValueBytes)}});
  return std::make_shared<plugin::SharedResultCache>(
      plugin::SharedResultCacheOptions{.store = std::move(store->store), .maxValueBytes = maxValueBytes, .log = log});
}

}  // namespace

int main() {
  common::memory::mapLargeBlocksAlone();  // so memory goes back to the system after a large query
  // A malloc arena per worker thread (glibc makes up to eight per core) keeps freed memory apart
  // in each; a few shared ones hold far less once a burst of calls is over, and the per-thread
  // caches in front of them keep small allocations off their locks.
  sdk::platform::limitAllocatorArenas(kMallocArenas);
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

  // Before any query: what the queries of the whole process may hold in flight at once.
  const size_t budget = positiveNumber(kMemoryBudgetVariable, log).value_or(common::memory::defaultBudgetBytes());
  common::memory::processBudget().configure(budget, kMemoryBudgetWait);
  log.debug("memory budget", {{"bytes", static_cast<int64_t>(budget)}});

  sdk::ServeOptions options;
  // Every worker thread's malloc arena keeps what the thread freed; once no call runs, that goes
  // back to the system (the large blocks are mapped alone and return on their own).
  options.onIdle = [] { sdk::platform::returnFreedMemory(); };
  options.maxResponseBytes = std::min(positiveNumber(kMaxResponseBytesVariable, log).value_or(sdk::kMaxResponseBytes),
                                      sdk::kMaxResponseBytes);
  if (auto calls = positiveNumber(kMaxConcurrentCallsVariable, log)) options.dataCalls.maxRunning = *calls;
  if (auto wait = positiveDuration(kCallQueueTimeoutVariable, log)) {
    options.dataCalls.queueTimeout = *wait;
    options.otherCalls.queueTimeout = *wait;
  }
  if (auto share = positiveNumber(kInstanceSlotShareVariable, log)) {
    options.dataCalls.groupSharePercent = std::min<size_t>(*share, 100);
    options.otherCalls.groupSharePercent = std::min<size_t>(*share, 100);
  }
  // The helper threads of every call: a request's queries side by side, a large body's parse
  // and fill. Made once, before serving, and handed to the data source; code that is not handed
  // it (the results parse) finds the same pool as the process's default.
  common::WorkerPool workers({.threads = common::WorkerPool::threadsFor(std::thread::hardware_concurrency(),
                                                                         options.dataCalls.maxRunning),
                              .idleThreadTimeout = options.dataCalls.idleThreadTimeout});
  const common::WorkerPool::ProcessDefault processWorkers(workers);
  log.debug("worker pool", {{"threads", static_cast<int64_t>(workers.maxThreads())}});
  // Tracing only when Grafana gives a collector: without one no span is made and nothing is sent.
  // The tracer outlives serving, so that what the last calls recorded still goes out.
  std::optional<sdk::trace::Tracer> tracer;
  if (auto tracing = sdk::trace::tracingSettings(std::getenv, log)) {
    tracer.emplace(std::move(*tracing), log);
    sdk::trace::installTracer(&*tracer);
  }
  return sdk::serve("zorvik-kql-datasource",
                    plugin::instanceFactory(log, plugin::realSleeper(), sharedResultCache(log), workers), log, options);
}
