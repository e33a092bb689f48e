#include "plugin/datasource.h"

#include <optional>

#include "common/percent_decode.h"
#include "common/json_writer.h"
#include "common/memory/memory_budget.h"
#include "plugin/resource_handler.h"
#include "sdk/host/background_tasks.h"
#include "sdk/http/client_options.h"
#include "sdk/host/router.h"

namespace plugin {
namespace {

// A URL's user or password as libcurl sends it: broken escapes stay as written.
std::string percentDecoded(std::string_view s) {
  std::string out;
  common::percentDecode(s, out, common::BrokenEscapes::KeepAsWritten);
  return out;
}

// The user-info of a URL written as "scheme://user:password@host...", as written.
std::optional<BasicCredential> urlUserInfo(std::string_view url) {
  const size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return std::nullopt;
  const std::string_view rest = url.substr(schemeEnd + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view info = authority.substr(0, at);
  const size_t colon = info.find(':');
  if (colon == std::string_view::npos) return BasicCredential{std::string(info), {}};
  return BasicCredential{std::string(info.substr(0, colon)), std::string(info.substr(colon + 1))};
}

}  // namespace

Scrubber instanceScrubber(const sdk::DataSourceInstanceSettings& instanceSettings, const DatasourceSettings& settings,
                          const sdk::HttpClientOptions& options) {
  std::vector<std::string> secrets;
  for (const auto& [key, value] : instanceSettings.decryptedSecureJsonData) secrets.push_back(value);
  std::vector<BasicCredential> credentials;
  if (!settings.APIKey.empty() && !settings.APISecret.empty()) credentials.push_back({settings.APIKey, settings.APISecret});
  if (options.basicAuth) credentials.push_back({options.basicAuth->user, options.basicAuth->password});
  // libcurl sends a URL's own user and password as Basic credentials when the request has none.
  if (auto info = urlUserInfo(settings.Host); info && !info->password.empty()) {
    secrets.push_back(info->password);
    const std::string password = percentDecoded(info->password);
    secrets.push_back(password);
    credentials.push_back({percentDecoded(info->user), password});
  }
  return Scrubber(secrets, credentials);
}

common::Result<std::shared_ptr<const SampleDatasource>> NewSampleDatasource(
    const sdk::DataSourceInstanceSettings& instanceSettings, const sdk::Logger& log, Sleeper sleep,
    const std::map<std::string, std::string>& grafanaConfig, std::shared_ptr<SharedResultCache> sharedCache,
    const sdk::PluginContext& context, common::WorkerPool& workers) {
  auto settings = Load(instanceSettings.jsonData, instanceSettings.decryptedSecureJsonData);
  if (!settings) return std::unexpected(std::move(settings.error()));
  auto shared = std::make_shared<const DatasourceSettings>(std::move(*settings));

  auto options = sdk::httpClientOptionsFromSettings({
      .jsonData = instanceSettings.jsonData,
      .secure = &instanceSettings.decryptedSecureJsonData,
      .basicAuthEnabled = instanceSettings.basicAuthEnabled,
      .basicAuthUser = instanceSettings.basicAuthUser,
      .user = instanceSettings.user,
      .grafanaConfig = &grafanaConfig,
  });
  if (!options) {
    log.error("failed to create HTTP client options", {{"error", options.error()}});
    return std::unexpected(std::move(options.error()));
  }
  auto scrubber = std::make_shared<const Scrubber>(instanceScrubber(instanceSettings, *shared, *options));
  const sdk::Logger instanceLog = log.filtered([scrubber](std::string_view text) { return scrubber->scrub(text); });
  // The data source's own query timeout bounds every exchange, whatever the standard settings say.
  options->timeout = shared->QueryTimeout;
  options->log = instanceLog;
  auto http = sdk::HttpClient::create(std::move(*options));
  if (!http) {
    log.error("failed to create HTTP client", {{"error", http.error()}});
    return std::unexpected(std::move(http.error()));
  }

  Client client{*http, std::string(kQueryEndpoint), instanceLog, std::move(sleep)};
  client.background = [](std::function<void(std::stop_token)> task) {
    return sdk::backgroundTasks().post(std::move(task));
  };
  sdk::Router router;
  registerRoutes(router, client, shared, scrubber);
  std::shared_ptr<ResultCache> cache;
  if (shared->DynamicCaching && shared->CacheMaxAge > std::chrono::nanoseconds::zero() && shared->CacheMaxBytes > 0) {
    cache = std::make_shared<ResultCache>(ResultCacheOptions{
        .maxAge = shared->CacheMaxAge,
        .maxBytes = static_cast<size_t>(shared->CacheMaxBytes),
        .bytesHeld = &sdk::metrics::gauge("grafana_plugin_result_cache_bytes",
                                          "Estimated bytes of the answers the result caches hold.")
                          .with({}),
        .evictions = &sdk::metrics::counter("grafana_plugin_result_cache_evictions_total",
                                            "Answers dropped from a result cache to make room.")
                          .with({}),
    });
  }
  DataLinks links(shared->DataLinks);
  SampleDatasource::SharedCacheUse sharedUse;
  if (cache && sharedCache)
    sharedUse = {std::move(sharedCache), context.orgId, instanceSettings.uid, instanceSettings.lastUpdatedMS,
                 context.pluginVersion};
  return std::make_shared<const SampleDatasource>(SampleDatasource{sdk::resourceCallAdapter(std::move(router)),
                                                                   std::move(client), std::move(shared),
                                                                   std::move(scrubber), std::move(cache),
                                                                   std::move(links), std::move(sharedUse),
                                                                   &workers});
}

std::string SampleDatasource::userText(std::string_view text) const {
  if (!scrubber) return Scrubber().scrub(text, kUserTextLimit);
  return scrubber->scrub(text, kUserTextLimit);
}

common::Result<sdk::CallResourceResponse> SampleDatasource::CallResource(sdk::CallResourceRequest request) const {
  common::Result<sdk::CallResourceResponse> response;
  try {
    response = resourceHandler(std::move(request));
  } catch (const common::memory::BudgetExceeded&) {
    // Other queries hold the memory: the caller may try again, as with a busy plugin.
    common::JsonWriter body;
    body.beginObject();
    body.key("message");
    body.string(common::memory::budgetExceededText(common::memory::processBudget().limit()));
    body.endObject();
    return sdk::CallResourceResponse{503, {{"Content-Type", {"application/json"}}}, body.str() + "\n"};
  }
  // Schema bodies are the service's words too; the routes already cut their error messages.
  if (response && scrubber) response->body = scrubber->scrub(response->body);
  return response;
}

sdk::InstanceFactory instanceFactory(sdk::Logger log, Sleeper sleep, std::shared_ptr<SharedResultCache> shared,
                                     common::WorkerPool& workers) {
  return [log = std::move(log), sleep = std::move(sleep), shared = std::move(shared), &workers](
             const sdk::DataSourceInstanceSettings& s, const sdk::PluginContext& context) -> common::Result<sdk::Instance> {
    auto ds = NewSampleDatasource(s, log, sleep, context.grafanaConfig, shared, context, workers);
    if (!ds) return std::unexpected(std::move(ds.error()));
    return sdk::instanceFrom(std::move(*ds));
  };
}

}  // namespace plugin
