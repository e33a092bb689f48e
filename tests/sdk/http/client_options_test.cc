/*
 * Checks how the settings of a data source turn into HttpClientOptions: defaults, timeouts and
 * limits, basic auth, TLS material and custom headers. A test hands httpClientOptionsFromSettings
 * a JSON text, in some cases with secrets and separate user fields, and compares the options or
 * the error text it gets back. The secrets go in as a pointer to a local map, so that map has to
 * live until the call returns.
 */
#include "sdk/http/client_options.h"

#include <gtest/gtest.h>

namespace sdk {
namespace {

using namespace std::chrono_literals;
using Secure = std::map<std::string, std::string>;

// Empty text, a JSON null and an empty object must all count as no settings given, not as a parse
// error.
TEST(HttpClientOptionsFromSettings, AppliesTheStandardDefaultsWithoutJson) {
  for (const char* json : {"", "null", "{}"}) {
    SCOPED_TRACE(json);
    auto o = httpClientOptionsFromSettings({.jsonData = json});
    ASSERT_TRUE(o) << o.error().text();
    EXPECT_EQ(o->timeout, 30s);
    EXPECT_EQ(o->dialTimeout, 10s);
    EXPECT_EQ(o->keepAlive, 30s);
    EXPECT_EQ(o->tlsHandshakeTimeout, 10s);
    EXPECT_EQ(o->expectContinueTimeout, 1s);
    EXPECT_EQ(o->maxConnsPerHost, 0);
    EXPECT_EQ(o->maxIdleConns, 100);
    EXPECT_EQ(o->maxIdleConnsPerHost, 100);
    EXPECT_EQ(o->idleConnTimeout, 90s);
    EXPECT_FALSE(o->basicAuth);
    EXPECT_FALSE(o->tlsSkipVerify);
    EXPECT_TRUE(o->headers.empty());
  }
}

// A number is cut toward zero, so 2.5 gives 2 s and -3.7 gives -3 s rather than -4 s. A present
// key with another kind of value gives 0, while a missing key keeps the default, which is why
// "Timeout" with a capital still yields 30 s.
TEST(HttpClientOptionsFromSettings, ReadsTimeoutsAsTruncatedSecondsAndOtherKindsAsZero) {
  struct Case {
    const char* name;
    const char* json;
    // A 64-bit count of nanoseconds ends at about 9,223,372,036.85 s, so the row with 1e300
    // expects the last whole second that fits.
    std::chrono::nanoseconds timeout;
  };
  const Case cases[] = {
      {"whole seconds", R"({"timeout":45})", 45s},
      {"fraction truncated", R"({"timeout":2.5})", 2s},
      {"below one second", R"({"timeout":0.5})", 0s},
      {"negative", R"({"timeout":-3.7})", -3s},
      {"string gives zero, not the default", R"({"timeout":"45"})", 0s},
      {"null gives zero", R"({"timeout":null})", 0s},
      {"bool gives zero", R"({"timeout":true})", 0s},
      {"last duplicate wins", R"({"timeout":5,"timeout":7})", 7s},
      {"key case matters", R"({"Timeout":5})", 30s},
      {"huge saturates", R"({"timeout":1e300})", std::chrono::seconds(9'223'372'036)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = httpClientOptionsFromSettings({.jsonData = c.json});
    ASSERT_TRUE(o) << o.error().text();
    EXPECT_EQ(o->timeout, c.timeout);
  }
  // The other keys follow the same rules: 7.9 connections become 7, text and null become 0, and an
  // explicit 0 for httpExpectContinueTimeout replaces its default of 1 s.
  auto o = httpClientOptionsFromSettings({.jsonData = R"({"dialTimeout":3,"httpKeepAlive":"x","httpTLSHandshakeTimeout":4,
      "httpExpectContinueTimeout":0,"httpMaxConnsPerHost":7.9,"httpMaxIdleConns":null,"httpMaxIdleConnsPerHost":2,
      "httpIdleConnTimeout":60})"});
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_EQ(o->dialTimeout, 3s);
  EXPECT_EQ(o->keepAlive, 0s);
  EXPECT_EQ(o->tlsHandshakeTimeout, 4s);
  EXPECT_EQ(o->expectContinueTimeout, 0s);
  EXPECT_EQ(o->maxConnsPerHost, 7);
  EXPECT_EQ(o->maxIdleConns, 0);
  EXPECT_EQ(o->maxIdleConnsPerHost, 2);
  EXPECT_EQ(o->idleConnTimeout, 60s);
}

TEST(HttpClientOptionsFromSettings, RefusesJsonThatIsNoObjectAndTextKeysOfAnotherKind) {
  struct Case {
    const char* name;
    const char* json;
    const char* error;
  };
  // serverName and basicAuthUser are read only under their switches, so their rows turn on tlsAuth
  // and basicAuth to get the error at all.
  const Case cases[] = {
      {"array", "[]", "json: cannot unmarshal array into Go value of type map[string]interface {}"},
      {"number", "5", "json: cannot unmarshal number into Go value of type map[string]interface {}"},
      {"string", R"("s")", "json: cannot unmarshal string into Go value of type map[string]interface {}"},
      {"server name as number", R"({"tlsAuth":true,"serverName":5})", R"(field "serverName": expected a string, got a number)"},
      {"header name as null", R"({"httpHeaderName1":null})", R"(field "httpHeaderName1": expected a string, got null)"},
      {"url as bool", R"({"url":true})", R"(field "url": expected a string, got a boolean)"},
      {"basic auth user as number", R"({"basicAuth":true,"basicAuthUser":1})",
       R"(field "basicAuthUser": expected a string, got a number)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = httpClientOptionsFromSettings({.jsonData = c.json});
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().text(), c.error);
  }
  EXPECT_FALSE(httpClientOptionsFromSettings({.jsonData = "{bad}"}));
  // Guarded keys are not looked at when their switch is off.
  EXPECT_TRUE(httpClientOptionsFromSettings({.jsonData = R"({"serverName":5,"basicAuthUser":1})"}));
}

TEST(HttpClientOptionsFromSettings, ChoosesBasicAuthFromSwitchThenLegacyUserThenJson) {
  // Two different passwords show which secret was used: the settings switch and the JSON keys pair
  // with basicAuthPassword, the legacy user with password.
  const Secure secure = {{"basicAuthPassword", "bap"}, {"password", "legacy"}};
  struct Case {
    const char* name;
    HttpSettingsInput in;
    // nullopt stands for no basic auth at all, which differs from a pair of empty strings: the
    // switch alone turns it on, even with no user and no secrets.
    std::optional<std::pair<std::string, std::string>> want;
  };
  const Case cases[] = {
      {"settings switch", {.jsonData = "{}", .secure = &secure, .basicAuthEnabled = true, .basicAuthUser = "u"},
       std::pair{"u", "bap"}},
      {"legacy user with basic auth off", {.jsonData = "{}", .secure = &secure, .user = "old"}, std::pair{"old", "legacy"}},
      {"json keys", {.jsonData = R"({"basicAuth":true,"basicAuthUser":"j"})", .secure = &secure}, std::pair{"j", "bap"}},
      {"json switch not a bool", {.jsonData = R"({"basicAuth":"true","basicAuthUser":"j"})", .secure = &secure},
       std::nullopt},
      {"switch with empty user and no secrets", {.jsonData = "", .basicAuthEnabled = true}, std::pair{"", ""}},
      {"nothing", {.jsonData = "{}", .secure = &secure}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = httpClientOptionsFromSettings(c.in);
    ASSERT_TRUE(o) << o.error().text();
    // Has to stop the test on a mismatch, since the lines below dereference basicAuth.
    ASSERT_EQ(o->basicAuth.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(o->basicAuth->user, c.want->first);
      EXPECT_EQ(o->basicAuth->password, c.want->second);
    }
  }
}

TEST(HttpClientOptionsFromSettings, TakesTlsMaterialOnlyWhenClientAuthOrCustomCaIsOn) {
  const Secure secure = {{"tlsCACert", "CA"}, {"tlsClientCert", "CERT"}, {"tlsClientKey", "KEY"}};
  // tlsSkipVerify works without either switch, but the server name and the secrets are dropped
  // although both are supplied.
  auto off = httpClientOptionsFromSettings({.jsonData = R"({"tlsSkipVerify":true,"serverName":"s"})", .secure = &secure});
  ASSERT_TRUE(off);
  EXPECT_TRUE(off->tlsSkipVerify);
  EXPECT_EQ(off->serverName, "");
  EXPECT_EQ(off->tlsCACert, "");
  EXPECT_EQ(off->tlsClientKey, "");

  // Either switch brings in the whole set: tlsAuthWithCACert alone also takes the client
  // certificate and key, and tlsAuth alone also takes the CA.
  for (const char* json : {R"({"tlsAuth":true,"serverName":"s"})", R"({"tlsAuthWithCACert":true,"serverName":"s"})"}) {
    SCOPED_TRACE(json);
    auto on = httpClientOptionsFromSettings({.jsonData = json, .secure = &secure});
    ASSERT_TRUE(on);
    EXPECT_FALSE(on->tlsSkipVerify);
    EXPECT_EQ(on->serverName, "s");
    EXPECT_EQ(on->tlsCACert, "CA");
    EXPECT_EQ(on->tlsClientCert, "CERT");
    EXPECT_EQ(on->tlsClientKey, "KEY");
  }
  // Flags of another kind are ignored rather than refused.
  auto odd = httpClientOptionsFromSettings({.jsonData = R"({"tlsAuth":"yes","tlsSkipVerify":1})", .secure = &secure});
  ASSERT_TRUE(odd);
  EXPECT_FALSE(odd->tlsSkipVerify);
  EXPECT_EQ(odd->tlsCACert, "");
}

TEST(HttpClientOptionsFromSettings, ReadsCustomHeadersUpToTheFirstGapAndSkipsMissingValues) {
  // Name 2 has no secret and is passed over without ending the scan, so name 3 still counts.
  // Secret 4 has no name to go with it. Names come back in canonical case, and a repeated name
  // keeps both of its values.
  const Secure secure = {{"httpHeaderValue1", "one"}, {"httpHeaderValue3", "three"}, {"httpHeaderValue4", "four"}};
  auto o = httpClientOptionsFromSettings({.jsonData = R"({"httpHeaderName1":"x-api-key","httpHeaderName2":"X-Missing",
      "httpHeaderName3":"x-api-key","httpHeaderName5":"After-Gap","httpHeaderValue4":"ignored"})",
                                          .secure = &secure});
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_EQ(o->headers, (HttpHeaders{{"X-Api-Key", "one"}, {"X-Api-Key", "three"}}));
}

}  // namespace
}  // namespace sdk
