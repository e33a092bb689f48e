#include "plugin/datasource.h"

#include "plugin/resource_handler.h"
#include "sdk/http/client_options.h"
#include "sdk/host/router.h"

namespace plugin {

common::Result<std::shared_ptr<const SampleDatasource>> NewSampleDatasource(
    const sdk::DataSourceInstanceSettings& instanceSettings, const sdk::Logger& log, Sleeper sleep) {
  auto settings = Load(instanceSettings.jsonData, instanceSettings.decryptedSecureJsonData);
  if (!settings) return std::unexpected(std::move(settings.error()));
  auto shared = std::make_shared<const DatasourceSettings>(std::move(*settings));

  auto options = sdk::httpClientOptionsFromSettings({
      .jsonData = instanceSettings.jsonData,
      .secure = &instanceSettings.decryptedSecureJsonData,
      .basicAuthEnabled = instanceSettings.basicAuthEnabled,
      .basicAuthUser = instanceSettings.basicAuthUser,
      .user = instanceSettings.user,
  });
  if (!options) {
    log.error("failed to create HTTP client options", {{"error", options.error()}});
    return std::unexpected(std::move(options.error()));
  }
  // The data source's own query timeout bounds every exchange, whatever the standard settings say.
  options->timeout = shared->QueryTimeout;
  auto http = sdk::HttpClient::create(std::move(*options));
  if (!http) {
    log.error("failed to create HTTP client", {{"error", http.error()}});
    return std::unexpected(std::move(http.error()));
  }

  Client client{*http, std::string(kQueryEndpoint), log, std::move(sleep)};
  sdk::Router router;
  registerRoutes(router, client, shared);
  return std::make_shared<const SampleDatasource>(
      SampleDatasource{sdk::resourceCallAdapter(std::move(router)), std::move(client), std::move(shared)});
}

sdk::InstanceFactory instanceFactory(sdk::Logger log, Sleeper sleep) {
  return [log = std::move(log), sleep = std::move(sleep)](const sdk::DataSourceInstanceSettings& s,
                                                         const sdk::PluginContext&) -> common::Result<sdk::Instance> {
    auto ds = NewSampleDatasource(s, log, sleep);
    if (!ds) return std::unexpected(std::move(ds.error()));
    return sdk::instanceFrom(std::move(*ds));
  };
}

}  // namespace plugin
