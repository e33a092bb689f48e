#pragma once
// The settings of one data source, decoded once when its instance is created and only read after.
//   auto s = plugin::Load(instance.jsonData, instance.decryptedSecureJsonData);
//   if (!s) return s.error();   // the instance is not created
// Immutable once loaded; share freely.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace plugin {

// One data link of the settings page: the fields it goes on and where it leads.
struct DataLinkSetting {
  std::string Field;           // "field": a field's name, or a regular expression when Regex
  bool Regex = false;          // "regex": Field is an RE2 pattern the whole name must match
  std::string Title;           // "title"
  std::string Url;             // "url": an external link's template, e.g. https://x/ip/${__value.raw}
  std::string DatasourceUid;   // "datasourceUid": an internal link's data source; empty: external
  std::string DatasourceName;  // "datasourceName"
  std::string Query;           // "query": the internal link's query text

  bool operator==(const DataLinkSetting&) const = default;
};

struct DatasourceSettings {
  std::string Host;       // "host": base address put in front of every request path
  std::string APIKey;     // secure "apiKey": user of the HTTP Basic credentials
  std::string APISecret;  // secure "apiSecret": password of the HTTP Basic credentials
  std::string Account;    // secure "account": account ID in the query path
  bool DynamicCaching = false;  // "dynamicCaching": widen query ranges to whole steps, keep answers
  std::string CacheMaxAgeRaw;   // "cacheMaxAge" as written
  // How long a kept answer is served when DynamicCaching is on; default 5 min, 0 keeps none.
  std::chrono::nanoseconds CacheMaxAge{0};
  std::optional<int64_t> CacheMaxBytesRaw;  // "cacheMaxBytes" as written; absent or null: none
  // Bound of the answers kept: absent gives kDefaultCacheMaxBytes, 0 keeps none (as a cacheMaxAge
  // of 0 does).
  int64_t CacheMaxBytes = 0;
  std::string DataConsistency;  // "dataConsistency": kept, no effect
  std::string QueryTimeoutRaw;  // "queryTimeout" as written
  std::chrono::nanoseconds QueryTimeout{0};  // limit of one HTTP exchange; default 30 s, at most 1 h
  std::string PluginTimeoutRaw;              // "pluginTimeout" as written
  std::chrono::nanoseconds PluginTimeout{0};  // budget of one query's waits; default 300 s
  // "wideFrameCellLimit": the most value cells a time series made wide may have, beyond which it
  // is sent in its long form; absent or 0 gives the default.
  int64_t WideFrameCellLimit = 0;
  // "dataLinks": links set on every field whose name matches, in tables, time series and logs.
  std::vector<DataLinkSetting> DataLinks;
};

// Decrypted secure values by key, as Grafana sends them.
using SecureSettings = std::map<std::string, std::string>;

inline constexpr std::chrono::nanoseconds kDefaultQueryTimeout = std::chrono::seconds(30);
inline constexpr std::chrono::nanoseconds kDefaultPluginTimeout = std::chrono::seconds(300);
inline constexpr std::chrono::nanoseconds kMaxQueryTimeout = std::chrono::hours(1);
// The longest apiKey, apiSecret or account taken: far beyond any real credential, and short of
// what would make every request's header or path a burden.
inline constexpr size_t kMaxCredentialBytes = 64 << 10;
inline constexpr int64_t kDefaultWideFrameCellLimit = 10'000'000;
inline constexpr std::chrono::nanoseconds kDefaultCacheMaxAge = std::chrono::minutes(5);
// Smaller where addresses are 32 bits wide (the ARM build), so the cache cannot crowd out the rest.
inline constexpr int64_t kDefaultCacheMaxBytes = sizeof(void*) >= 8 ? int64_t{256} << 20 : int64_t{32} << 20;

// Decodes the plain settings (JSON bytes; empty when absent) and takes the three credentials from
// the secure settings (empty when absent). Fails with the decoder's or duration parser's text,
// "timeout must be one hour or less", "cacheMaxAge must not be negative", "wideFrameCellLimit
// (cacheMaxBytes) must not be negative", "data link N: ..." for a link without a field, a target
// or a compiling pattern, a host with a control character in it (which would cut or bend the
// URL) or a credential longer than kMaxCredentialBytes ("apiKey is too long: ..."); no error text
// ever holds a secure value.
common::Result<DatasourceSettings> Load(std::string_view jsonData, const SecureSettings& decryptedSecureJsonData);

}  // namespace plugin
