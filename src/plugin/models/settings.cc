#include "plugin/models/settings.h"

#include <re2/re2.h>

#include "common/duration.h"
#include "common/json_reader.h"

namespace plugin {

common::Result<void> readValue(simdjson::dom::element value, DataLinkSetting& out, const common::JsonPath& path);

namespace {

using common::jsonField;

constexpr common::JsonField<DataLinkSetting> kLinkFields[] = {
    jsonField<&DataLinkSetting::Field>("field"),
    jsonField<&DataLinkSetting::Regex>("regex"),
    jsonField<&DataLinkSetting::Title>("title"),
    jsonField<&DataLinkSetting::Url>("url"),
    jsonField<&DataLinkSetting::DatasourceUid>("datasourceUid"),
    jsonField<&DataLinkSetting::DatasourceName>("datasourceName"),
    jsonField<&DataLinkSetting::Query>("query"),
};

// A link that could never apply or lead anywhere is refused, so Save & test says so.
common::Result<void> checkDataLink(const DataLinkSetting& link, size_t number) {
  const std::string prefix = "data link " + std::to_string(number) + ": ";
  if (link.Field.empty()) return common::fail(prefix + "no field name");
  if (link.Url.empty() && link.DatasourceUid.empty()) return common::fail(prefix + "neither a URL nor a data source");
  if (link.Regex) {
    re2::RE2::Options options;
    options.set_log_errors(false);
    const re2::RE2 pattern(link.Field, options);
    if (!pattern.ok()) return common::fail(prefix + "invalid field pattern: " + pattern.error());
  }
  return {};
}

// The credential keys are read here too, only to refuse a value of the wrong kind the way any
// known key is refused; the secure settings overwrite them afterwards.
constexpr common::JsonField<DatasourceSettings> kFields[] = {
    jsonField<&DatasourceSettings::Host>("host"),
    jsonField<&DatasourceSettings::APIKey>("apiKey"),
    jsonField<&DatasourceSettings::APISecret>("apiSecret"),
    jsonField<&DatasourceSettings::Account>("account"),
    jsonField<&DatasourceSettings::CacheMaxAgeRaw>("cacheMaxAge"),
    jsonField<&DatasourceSettings::CacheMaxBytes>("cacheMaxBytes"),
    jsonField<&DatasourceSettings::DynamicCaching>("dynamicCaching"),
    jsonField<&DatasourceSettings::DataConsistency>("dataConsistency"),
    jsonField<&DatasourceSettings::QueryTimeoutRaw>("queryTimeout"),
    jsonField<&DatasourceSettings::PluginTimeoutRaw>("pluginTimeout"),
    jsonField<&DatasourceSettings::WideFrameCellLimit>("wideFrameCellLimit"),
    jsonField<&DatasourceSettings::DataLinks>("dataLinks"),
};

std::string secureValue(const SecureSettings& secure, const std::string& key) {
  const auto it = secure.find(key);
  return it == secure.end() ? std::string() : it->second;
}

// The default for empty text; anything else, blanks included, must parse.
common::Result<std::chrono::nanoseconds> timeoutOrDefault(const std::string& raw, std::chrono::nanoseconds fallback) {
  if (raw.empty()) return fallback;
  return common::parseDuration(raw);
}

}  // namespace

common::Result<void> readValue(simdjson::dom::element value, DataLinkSetting& out, const common::JsonPath& path) {
  return common::decodeObject(value, kLinkFields, out, path);
}

common::Result<DatasourceSettings> Load(std::string_view jsonData, const SecureSettings& decryptedSecureJsonData) {
  DatasourceSettings s;
  // Grafana may send nothing, "" or a lone byte for a data source without plain settings.
  if (jsonData.size() > 1) {
    if (auto ok = common::decodeJsonObject(jsonData, kFields, s); !ok)
      return std::unexpected(common::wrap("could not unmarshal DatasourceSettings json", std::move(ok.error())));
  }

  auto queryTimeout = timeoutOrDefault(s.QueryTimeoutRaw, kDefaultQueryTimeout);
  if (!queryTimeout) return std::unexpected(std::move(queryTimeout.error()));
  s.QueryTimeout = *queryTimeout;
  if (s.QueryTimeout > kMaxQueryTimeout) return common::fail("timeout must be one hour or less");

  auto pluginTimeout = timeoutOrDefault(s.PluginTimeoutRaw, kDefaultPluginTimeout);
  if (!pluginTimeout) return std::unexpected(std::move(pluginTimeout.error()));
  s.PluginTimeout = *pluginTimeout;

  auto cacheMaxAge = timeoutOrDefault(s.CacheMaxAgeRaw, kDefaultCacheMaxAge);
  if (!cacheMaxAge) return std::unexpected(common::wrap("cacheMaxAge", std::move(cacheMaxAge.error())));
  s.CacheMaxAge = *cacheMaxAge;
  if (s.CacheMaxAge < std::chrono::nanoseconds::zero()) return common::fail("cacheMaxAge must not be negative");
  if (s.CacheMaxBytes < 0) return common::fail("cacheMaxBytes must not be negative");
  if (s.CacheMaxBytes == 0) s.CacheMaxBytes = kDefaultCacheMaxBytes;

  if (s.WideFrameCellLimit < 0) return common::fail("wideFrameCellLimit must not be negative");
  if (s.WideFrameCellLimit == 0) s.WideFrameCellLimit = kDefaultWideFrameCellLimit;

  for (size_t i = 0; i < s.DataLinks.size(); ++i) {
    if (auto ok = checkDataLink(s.DataLinks[i], i + 1); !ok) return std::unexpected(std::move(ok.error()));
  }

  s.APIKey = secureValue(decryptedSecureJsonData, "apiKey");
  s.APISecret = secureValue(decryptedSecureJsonData, "apiSecret");
  s.Account = secureValue(decryptedSecureJsonData, "account");
  return s;
}

}  // namespace plugin
