#include "plugin/models/settings.h"

#include <cstdio>
#include <optional>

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
    jsonField<&DatasourceSettings::CacheMaxBytesRaw>("cacheMaxBytes"),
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

// The first control character of `text` (C0 or DEL), if any, as "0x00 at byte 17".
std::optional<std::string> controlCharacter(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != 0x7f) continue;
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02x", c);
    return std::string(hex) + " at byte " + std::to_string(i);
  }
  return std::nullopt;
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

  // libcurl takes the URL as a C string, so a NUL would cut it to the bare host, and other
  // control characters have no place in an address either.
  if (auto at = controlCharacter(s.Host))
    return common::fail("host must not contain control characters: found " + *at);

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
  s.CacheMaxBytes = s.CacheMaxBytesRaw.value_or(kDefaultCacheMaxBytes);
  if (s.CacheMaxBytes < 0) return common::fail("cacheMaxBytes must not be negative");

  if (s.WideFrameCellLimit < 0) return common::fail("wideFrameCellLimit must not be negative");
  if (s.WideFrameCellLimit == 0) s.WideFrameCellLimit = kDefaultWideFrameCellLimit;

  for (size_t i = 0; i < s.DataLinks.size(); ++i) {
    if (auto ok = checkDataLink(s.DataLinks[i], i + 1); !ok) return std::unexpected(std::move(ok.error()));
  }

  s.APIKey = secureValue(decryptedSecureJsonData, "apiKey");
  s.APISecret = secureValue(decryptedSecureJsonData, "apiSecret");
  s.Account = secureValue(decryptedSecureJsonData, "account");
  for (const auto& [name, value] : {std::pair<const char*, const std::string&>{"apiKey", s.APIKey},
                                    {"apiSecret", s.APISecret},
                                    {"account", s.Account}}) {
    if (value.size() > kMaxCredentialBytes)
      return common::fail(std::string(name) + " is too long: " + std::to_string(value.size()) + " bytes, at most " +
                          std::to_string(kMaxCredentialBytes));
  }
  return s;
}

}  // namespace plugin
