/*
 * Checks how Load turns a plain JSON text and a separate set of secure values into one settings
 * record or an error. Most tests walk a table: a row's texts go through a fresh Load call, then
 * either the decoded fields or the exact error text are compared. SCOPED_TRACE puts the row's name
 * or text into a failure message. The tests share the constant kSecure and no mutable state, so
 * rows can be added or reordered freely. Success has to be asserted before s-> is used, because a
 * failed result holds no settings.
 */
#include "plugin/models/settings.h"

#include <optional>

#include <gtest/gtest.h>

namespace plugin {
namespace {

using namespace std::chrono_literals;

// Holds one value for each of the three credentials. Rows that expect a failure pass it too, so
// the secret is present at the moment the error text is built.
const SecureSettings kSecure = {{"apiKey", "key-1"}, {"apiSecret", "s3cr3t-value"}, {"account", "12345"}};

// None of these texts sets a known key, so the built-in values must appear: 30 s for queries and
// 300 s for the plugin. The text "x" is not JSON and still loads, unlike the longer broken texts
// further down that are refused. An unknown key is skipped together with its nested value.
TEST(Load, AppliesDefaultsWhenThePlainSettingsSayNothing) {
  for (std::string_view plain : {"", "x", "{}", "null", " {} ", R"({"unknown":[1,{"a":null}]})"}) {
    SCOPED_TRACE(plain);
    auto s = Load(plain, kSecure);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    EXPECT_EQ(s->Host, "");
    EXPECT_FALSE(s->DynamicCaching);
    EXPECT_EQ(s->QueryTimeout, 30s);
    EXPECT_EQ(s->PluginTimeout, 300s);
    EXPECT_EQ(s->APIKey, "key-1");
    EXPECT_EQ(s->APISecret, "s3cr3t-value");
    EXPECT_EQ(s->Account, "12345");
  }
}

// Duration settings are kept twice, as the text that was sent and as the parsed value, so "1m30s"
// must give both QueryTimeoutRaw "1m30s" and QueryTimeout 90s. The plain text also carries an
// apiKey and an account while the secure values hold only apiSecret, which shows that the plain
// ones are not used as a fallback.
TEST(Load, DecodesEveryPlainKeyAndTakesCredentialsOnlyFromTheSecureSettings) {
  auto s = Load(R"({"host":"https://svc.example:8443","cacheMaxAge":"1h","dynamicCaching":true,
                    "dataConsistency":"strong","queryTimeout":"1m30s","pluginTimeout":"10s",
                    "apiKey":"plain-key","account":"plain-account"})",
                {{"apiSecret", "only-secret"}});
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_EQ(s->Host, "https://svc.example:8443");
  EXPECT_EQ(s->CacheMaxAgeRaw, "1h");
  EXPECT_EQ(s->CacheMaxAge, 1h);
  EXPECT_TRUE(s->DynamicCaching);
  EXPECT_EQ(s->DataConsistency, "strong");
  EXPECT_EQ(s->QueryTimeoutRaw, "1m30s");
  EXPECT_EQ(s->QueryTimeout, 90s);
  EXPECT_EQ(s->PluginTimeoutRaw, "10s");
  EXPECT_EQ(s->PluginTimeout, 10s);
  EXPECT_EQ(s->APIKey, "") << "a plain apiKey never takes effect";
  EXPECT_EQ(s->APISecret, "only-secret");
  EXPECT_EQ(s->Account, "");
}

// Key matching ignores letter case, so "HOST" and "DYNAMICCACHING" reach the same fields as "host"
// and "dynamicCaching".
TEST(Load, TakesKeysThatDifferOnlyInLetterCase) {
  auto s = Load(R"({"HOST":"h","QueryTimeout":"2s","DYNAMICCACHING":true})", {});
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_EQ(s->Host, "h");
  EXPECT_EQ(s->QueryTimeout, 2s);
  EXPECT_TRUE(s->DynamicCaching);
}

// Missing credentials are no load error; the three fields just stay empty, so code that needs them
// has to check for that itself.
TEST(Load, SucceedsWithoutSecureSettings) {
  auto s = Load(R"({"host":"h"})", {});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->APIKey, "");
  EXPECT_EQ(s->APISecret, "");
  EXPECT_EQ(s->Account, "");
}

// The one-hour limit is inclusive and applies to the query timeout alone: "1h" passes there, and
// "2h" passes for the plugin timeout. There is no lower limit, so zero and -5s come through
// unchanged, and callers must cope with them. A bare "0" needs no unit, while a bare "10" is
// refused in the failure table below.
TEST(Load, BoundsOnlyTheQueryTimeoutAndOnlyFromAbove) {
  struct Case {
    const char* name;
    std::string_view plain;
    std::chrono::nanoseconds query;
    std::chrono::nanoseconds plugin;
  };
  const Case cases[] = {
      {"zero query timeout is kept", R"({"queryTimeout":"0"})", 0ns, 300s},
      {"zero plugin timeout is kept", R"({"pluginTimeout":"0s"})", 30s, 0ns},
      {"exactly one hour", R"({"queryTimeout":"1h"})", 1h, 300s},
      {"negative", R"({"queryTimeout":"-5s"})", -5s, 300s},
      {"plugin timeout has no bound", R"({"pluginTimeout":"2h"})", 30s, 2h},
      {"null keeps the default", R"({"queryTimeout":null,"pluginTimeout":null})", 30s, 300s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Load(c.plain, kSecure);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    EXPECT_EQ(s->QueryTimeout, c.query);
    EXPECT_EQ(s->PluginTimeout, c.plugin);
  }
}

// The texts are compared whole, so any change of wording in Load breaks a row here. The row with
// two bad timeouts fixes the order of the checks: pluginTimeout comes first in the JSON, yet the
// queryTimeout error is the one returned. Plain credentials are type-checked although their values
// are never used. Type errors name the field and the kind found, not the value.
TEST(Load, FailsWithExactTextsAndNeverShowsASecret) {
  struct Case {
    const char* name;
    std::string_view plain;
    std::string_view want;
  };
  const Case cases[] = {
      {"above one hour", R"({"queryTimeout":"61m"})", "timeout must be one hour or less"},
      {"one hour and a nanosecond", R"({"queryTimeout":"1h1ns"})", "timeout must be one hour or less"},
      {"plugin timeout without unit", R"({"pluginTimeout":"10"})", R"(time: missing unit in duration "10")"},
      {"plugin timeout in days", R"({"pluginTimeout":"5d"})", R"(time: unknown unit "d" in duration "5d")"},
      {"blank query timeout", R"({"queryTimeout":" "})", R"(time: invalid duration " ")"},
      {"query timeout is reported first", R"({"pluginTimeout":"bad","queryTimeout":"worse"})",
       R"(time: invalid duration "worse")"},
      {"plugin timeout after a good query timeout", R"({"queryTimeout":"10s","pluginTimeout":"1x"})",
       R"(time: unknown unit "x" in duration "1x")"},
      {"query timeout as a number", R"({"queryTimeout":30})",
       R"(could not unmarshal DatasourceSettings json: field "queryTimeout": expected a string, got a number)"},
      {"dynamic caching as text", R"({"dynamicCaching":"true"})",
       R"(could not unmarshal DatasourceSettings json: field "dynamicCaching": expected a boolean, got a string)"},
      {"a plain credential of the wrong kind", R"({"apiSecret":{"v":"s3cr3t-value"}})",
       R"(could not unmarshal DatasourceSettings json: field "apiSecret": expected a string, got an object)"},
      {"not an object", R"(["s3cr3t-value"])",
       "could not unmarshal DatasourceSettings json: expected an object, got an array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Load(c.plain, kSecure);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().text(), c.want);
  }
  // Three ways to break the JSON: a string that never ends, a value without quotes, and raw bytes
  // 0xFF and 0x01 inside a string. Only the fixed start of the message is compared, because the
  // rest depends on the parser. The search for "s3cr3t" makes sure the parser's detail does not
  // quote the input.
  for (std::string_view plain : {R"({"host":"s3cr3t-value)", R"({"host": s3cr3t-value})", "{\"host\":\"s3cr3t-value\xFF\x01\"}"}) {
    SCOPED_TRACE(plain);
    auto s = Load(plain, kSecure);
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().text().starts_with("could not unmarshal DatasourceSettings json: invalid JSON: "));
    EXPECT_EQ(s.error().text().find("s3cr3t"), std::string::npos);
  }
}

// Zero and absent mean different things here: a cacheMaxAge of "0s" stays 0, while an absent or
// empty one becomes 5 minutes. In the same way cacheMaxBytes 0 stays 0, and null or absent takes
// the default. Errors about the age begin with the key name, which the timeout errors do not have.
TEST(Load, ReadsTheCacheBoundsWithTheirDefaults) {
  struct Case {
    const char* name;
    std::string_view plain;
    std::chrono::nanoseconds maxAge;
    int64_t maxBytes;
    std::string_view error = "";  // not empty: refused with this text
  };
  // The default depends on the pointer size: 256 << 20 is 268435456 bytes with 8-byte pointers,
  // and 32 << 20 is 33554432 with smaller ones. The expected value has to follow the same rule or
  // the test fails on 32-bit builds.
  const int64_t byDefault = sizeof(void*) >= 8 ? 256 << 20 : 32 << 20;
  const Case cases[] = {
      {"absent", "{}", 5min, byDefault},
      {"empty age", R"({"cacheMaxAge":""})", 5min, byDefault},
      {"zero age keeps nothing", R"({"cacheMaxAge":"0s"})", 0ns, byDefault},
      {"zero bytes keeps nothing", R"({"cacheMaxBytes":0})", 5min, 0},
      {"null bytes", R"({"cacheMaxBytes":null})", 5min, byDefault},
      {"set", R"({"cacheMaxAge":"90s","cacheMaxBytes":1048576})", 90s, 1 << 20},
      {"bad age", R"({"cacheMaxAge":"5 min"})", 0ns, 0,
       R"(cacheMaxAge: time: unknown unit " min" in duration "5 min")"},
      {"negative age", R"({"cacheMaxAge":"-1s"})", 0ns, 0, "cacheMaxAge must not be negative"},
      {"negative bytes", R"({"cacheMaxBytes":-1})", 0ns, 0, "cacheMaxBytes must not be negative"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Load(c.plain, kSecure);
    // Refused rows end here, so the 0ns and 0 they carry are fillers that are never compared.
    if (!c.error.empty()) {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(s.has_value()) << s.error().text();
    EXPECT_EQ(s->CacheMaxAge, c.maxAge);
    EXPECT_EQ(s->CacheMaxBytes, c.maxBytes);
  }
}

TEST(Load, RefusesAHostWithControlCharactersAndOverlongCredentials) {
  // One byte over the limit, 65537 in all. The last row drops one character with substr(1) and so
  // lands exactly on 65536, which must still load.
  const std::string huge(kMaxCredentialBytes + 1, 'k');
  struct Case {
    const char* name;
    std::string plain;
    SecureSettings secure;
    std::string error;  // empty: loads
  };
  const Case cases[] = {
      {"NUL cuts the URL", std::string(R"({"host":"https://svc.example\u0000.evil"})"), kSecure,
       "host must not contain control characters: found 0x00 at byte 19"},
      {"line break", R"({"host":"https://svc.example\r\nX: y"})", kSecure,
       "host must not contain control characters: found 0x0d at byte 19"},
      {"DEL", "{\"host\":\"https://a\x7f\"}", kSecure, "host must not contain control characters: found 0x7f at byte 9"},
      {"plain host", R"({"host":"https://svc.example:8443/base"})", kSecure, ""},
      {"api key", "{}", {{"apiKey", huge}}, "apiKey is too long: 65537 bytes, at most 65536"},
      {"api secret", "{}", {{"apiSecret", huge}}, "apiSecret is too long: 65537 bytes, at most 65536"},
      {"account", "{}", {{"account", huge}}, "account is too long: 65537 bytes, at most 65536"},
      {"at the bound", "{}", {{"apiKey", huge.substr(1)}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Load(c.plain, c.secure);
    if (c.error.empty()) {
      EXPECT_TRUE(s.has_value()) << s.error().text();
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().text(), c.error);
    }
  }
}

// Zero means the default of 10'000'000 here, unlike cacheMaxBytes, where zero is kept. The row
// with 50'000'000'000 would be cut if the value passed through a 32-bit integer anywhere on its
// way.
TEST(Load, ReadsTheWideFrameCellLimitWithItsDefault) {
  struct Case {
    const char* name;
    std::string_view plain;
    std::optional<int64_t> want;  // nullopt: refused
    std::string_view error = "";
  };
  const Case cases[] = {
      {"absent", "{}", 10'000'000},
      {"null", R"({"wideFrameCellLimit":null})", 10'000'000},
      {"zero", R"({"wideFrameCellLimit":0})", 10'000'000},
      {"set", R"({"wideFrameCellLimit":2500})", 2500},
      {"beyond 32 bits", R"({"wideFrameCellLimit":50000000000})", 50'000'000'000},
      {"negative", R"({"wideFrameCellLimit":-1})", std::nullopt, "wideFrameCellLimit must not be negative"},
      {"text", R"({"wideFrameCellLimit":"100"})", std::nullopt,
       R"(could not unmarshal DatasourceSettings json: field "wideFrameCellLimit": expected an integer, got a string)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Load(c.plain, kSecure);
    // An empty want marks a refused row; leaving the loop body here also keeps *c.want below from
    // reading an empty optional.
    if (!c.want) {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(s.has_value()) << s.error().text();
    EXPECT_EQ(s->WideFrameCellLimit, *c.want);
  }
}

}  // namespace
}  // namespace plugin
