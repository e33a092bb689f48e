#pragma once
// The data source instance: what every call from Grafana for one configured data source reaches.
// It holds the decoded settings, the query service client and the resource routes, and answers
// data queries, health checks and resource calls.
//   sdk::serve("zorvik-kql-datasource", plugin::instanceFactory(log), log);
// Every text it sends out (query errors and notices, health messages, resource bodies, log lines)
// passes its scrubber first, so that nothing the service echoes shows one of its secrets.
// Immutable once the factory returns, but for its result cache (synchronised on its own); calls
// of every kind run on it at the same time.

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/worker_pool.h"
#include "plugin/client/client.h"
#include "plugin/models/data_links.h"
#include "plugin/models/query.h"
#include "plugin/models/settings.h"
#include "plugin/result_cache.h"
#include "plugin/scrub.h"
#include "plugin/shared_result_cache.h"
#include "sdk/host/instance.h"
#include "sdk/host/resource_adapter.h"
#include "sdk/http/http_client.h"
#include "sdk/log/logger.h"

namespace plugin {

struct SampleDatasource {
  sdk::CallResourceFunction resourceHandler;  // the adapter around the schema routes
  Client client;
  std::shared_ptr<const DatasourceSettings> settings;
  // Knows every secret of the instance; the client's logger and the routes share it.
  std::shared_ptr<const Scrubber> scrubber;
  // The answers of this instance's remote queries, and its runs in progress; null unless dynamic
  // caching is on with a max age above zero. A new instance starts with an empty one.
  std::shared_ptr<ResultCache> cache;
  DataLinks links;  // the settings' data links, compiled once
  // The cache this data source shares with its other plugin processes, asked on a local miss;
  // null unless the operator set one up and `cache` is there. The rest names the data source in
  // its keys.
  struct SharedCacheUse {
    std::shared_ptr<SharedResultCache> cache;
    int64_t orgId = 0;
    std::string uid;
    int64_t lastUpdatedMS = 0;
    std::string pluginVersion;
  };
  SharedCacheUse shared;
  // The process's helper threads, which the queries of one request share; never null.
  common::WorkerPool* workers = &common::WorkerPool::processDefault();

  common::Result<sdk::QueryDataResponse> QueryData(sdk::QueryDataRequest request) const;
  common::Result<sdk::CheckHealthResult> CheckHealth(sdk::CheckHealthRequest request) const;
  common::Result<sdk::CallResourceResponse> CallResource(sdk::CallResourceRequest request) const;
  void Dispose() const {}

  // One data query, from its JSON to its response; `cancel` is the call's.
  sdk::DataResponse query(const sdk::DataQuery& dataQuery, const std::stop_token& cancel = {}) const;
  // Runs a prepared query (its text already expanded): the response, and separately the error of
  // a failed execution, which the caller reports with the executed query text.
  QueryRun modelQuery(const QueryModel& model, const std::stop_token& cancel = {}) const;

  // modelQuery through the cache when there is one: served, joined or run and kept.
  QueryRun cachedQuery(const QueryModel& model, const std::stop_token& cancel) const;

  const sdk::Logger& log() const { return client.log; }
  // A text as users may see it: without the instance's secrets, cut to kUserTextLimit.
  std::string userText(std::string_view text) const;
};

// Builds the instance for one data source: decodes the settings, makes the HTTP client from the
// standard HTTP options with the query timeout as its overall timeout, the scrubber from every
// secret the settings hold, and registers the routes. The instance logs through `log`, scrubbed.
// `sleep` is the client's wait (tests pass a fake clock). `grafanaConfig` is Grafana's
// configuration of the call that makes the instance (its GF_RESPONSE_LIMIT bounds answers).
// `shared` (may be null) is the process's shared result cache, used by an instance with dynamic
// caching; `context` names the data source's organisation and the plugin's version for it.
// `workers` is the process's pool of helper threads.
common::Result<std::shared_ptr<const SampleDatasource>> NewSampleDatasource(
    const sdk::DataSourceInstanceSettings& instanceSettings, const sdk::Logger& log, Sleeper sleep = realSleeper(),
    const std::map<std::string, std::string>& grafanaConfig = {},
    std::shared_ptr<SharedResultCache> shared = nullptr, const sdk::PluginContext& context = {},
    common::WorkerPool& workers = common::WorkerPool::processDefault());

// The factory the host layer runs on the first call for a data source and after each change.
// `shared` (may be null): the shared result cache every instance of the process uses; `workers`
// the process's pool of helper threads, which outlives every instance.
sdk::InstanceFactory instanceFactory(sdk::Logger log, Sleeper sleep = realSleeper(),
                                     std::shared_ptr<SharedResultCache> shared = nullptr,
                                     common::WorkerPool& workers = common::WorkerPool::processDefault());

// The scrubber of a data source, knowing every secret its settings hold: each decrypted secure
// value, the password of a URL in the host setting, and the Basic credentials its requests may
// carry (of the API key and secret, of the standard basic auth, of the host URL's user-info).
Scrubber instanceScrubber(const sdk::DataSourceInstanceSettings& instanceSettings, const DatasourceSettings& settings,
                          const sdk::HttpClientOptions& options);

// Compiles the pattern that finds the service's error record in error texts; an error if it does
// not compile. Called once at start-up.
common::Result<void> prepareQueryErrorPattern();

// The message and error of a failed query service call, as users see them.
common::Error mapQueryError(const common::Error& clientError);
// The health message for a failed connection test.
std::string healthMessage(const common::Error& clientError);

}  // namespace plugin
