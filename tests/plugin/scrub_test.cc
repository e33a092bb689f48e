// The scrubber against the forms a secret takes when a service echoes the request: raw, in the
// Basic credential, percent-encoded, JSON- and Go-escaped (also twice), PEM lines however they
// are joined; and what it must leave alone.
#include "plugin/scrub.h"

#include <gtest/gtest.h>

#include <string>

#include "common/error.h"
#include "common/go_quote.h"
#include "common/json_writer.h"
#include "plugin/datasource.h"
#include "sdk/http/client_options.h"
#include "sdk/http/http_client.h"

namespace plugin {
namespace {

// A secret with every kind of byte that encoders treat differently: a quote, a slash, a plus,
// a "<" (escaped by HTML-safe JSON), a backslash and a character beyond ASCII.
const std::string kKey = "key-5f1c2a9b";
const std::string kSecret = "s3c\"r/t+\\\xC3\xA9<9d";
const std::string kAccount = "4711";  // short: hidden only as a whole token
const std::string kPem =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBszCCAVmgAwIBAgIUQ2b7dGVzdC1jZXJ0LWxpbmUtb25lMAoGCCqGSM49BAMC\n"
    "MBQxEjAQBgNVBAMMCWxvY2FsaG9zdDAeFw0yNDAxMDEwMDAwMDBaFw0zNDAxMDEw\n"
    "AwIDSAAw\n"
    "-----END CERTIFICATE-----\n";
const std::string kLine1 = "MIIBszCCAVmgAwIBAgIUQ2b7dGVzdC1jZXJ0LWxpbmUtb25lMAoGCCqGSM49BAMC";
const std::string kLine2 = "MBQxEjAQBgNVBAMMCWxvY2FsaG9zdDAeFw0yNDAxMDEwMDAwMDBaFw0zNDAxMDEw";

const Scrubber& scrubber() {
  static const Scrubber s({kKey, kSecret, kAccount, kPem, "", "abc", "alpha-1234-beta", "beta-5678-gamma"},
                          {{kKey, kSecret}, {"", ""}});
  return s;
}

std::string basicValue() { return sdk::basicAuthorization(kKey, kSecret); }
std::string base64() { return basicValue().substr(6); }
std::string unpadded() { return base64().substr(0, base64().find_last_not_of('=') + 1); }

std::string percentEncoded(std::string_view s, bool upperHex, bool plusForSpace = false) {
  const char* hex = upperHex ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ' && plusForSpace) {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string jsonEscaped(std::string_view s) {
  std::string out;
  common::appendJsonString(out, s);
  return out.substr(1, out.size() - 2);
}

std::string goEscaped(std::string_view s) {
  const std::string q = common::goQuote(s);
  return q.substr(1, q.size() - 2);
}

TEST(Scrubber, HidesEveryEchoedFormOfTheSecrets) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"raw key and secret", "bad key " + kKey + " with " + kSecret + "!", "bad key *** with ***!"},
      {"key:secret as sent", "user " + kKey + ":" + kSecret, "user ***:***"},
      {"the whole header value", "Authorization: " + basicValue() + "\r\nHost: x", "Authorization: ***\r\nHost: x"},
      {"Base64 alone", "token=" + base64() + ";", "token=***;"},
      {"Base64 unpadded", "token=" + unpadded() + ";", "token=***;"},
      {"Base64, URL-safe alphabet", "t=" + [] { std::string s = unpadded(); for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c; return s; }() + ".",
       "t=***."},
      {"header percent-encoded, upper hex", "auth=" + percentEncoded(basicValue(), true) + "&x=1", "auth=***&x=1"},
      {"header form-encoded, lower hex", "auth=" + percentEncoded(basicValue(), false, true) + "&x=1", "auth=***&x=1"},
      {"secret percent-encoded, lower hex", "/p/" + percentEncoded(kSecret, false) + "/q", "/p/***/q"},
      {"secret JSON-escaped (HTML-safe)", "{\"s\":\"" + jsonEscaped(kSecret) + "\"}", "{\"s\":\"***\"}"},
      {"secret JSON-escaped with \\u for every byte and \\/",
       R"({"s":"\u0073\u0033\u0063\"r\/t\u002b\\\u00e9\u003C9d"})", "{\"s\":\"***\"}"},
      {"its backslash as \\u005c or \\x5c",
       R"({"s":"s3c\u0022r/t+\u005c\u00e9<9d"} s3c\"r/t+\x5c\u00e9<9d)", "{\"s\":\"***\"} ***"},
      {"secret Go-quoted, as a rendered error record", "{\"E1\" " + common::goQuote("echo " + kSecret) + " []}",
       "{\"E1\" \"echo ***\" []}"},
      {"secret JSON-escaped, then Go-quoted", common::goQuote("{\"s\":\"" + jsonEscaped(kSecret) + "\"}"),
       "\"" + goEscaped("{\"s\":\"") + "***" + goEscaped("\"}") + "\""},
      {"header JSON-escaped twice", jsonEscaped(jsonEscaped("\"" + basicValue() + "\"")),
       jsonEscaped(jsonEscaped("\"")) + "***" + jsonEscaped(jsonEscaped("\""))},
      {"a mix of encodings in one occurrence", "k=" + kKey.substr(0, 4) + percentEncoded(kKey.substr(4), true) + ".",
       "k=***."},
      {"whole PEM, newlines escaped", "cert: " + goEscaped(kPem) + " end", "cert: ***\\n end"},
      {"PEM lines joined without newlines", "c=" + kLine1 + kLine2 + "AwIDSAAw;", "c=***;"},
      {"one PEM line alone", "got " + kLine2.substr(0) + " then", "got *** then"},
      {"secrets that overlap hide as one, with no tail left", "x alpha-1234-beta-5678-gamma y", "x *** y"},
      {"a short secret as a token", "account 4711 not found (4711)", "account *** not found (***)"},
      {"a short secret inside a longer word or number", "rows 47110, id a4711, v4711b", "rows 47110, id a4711, v4711b"},
      {"a secret below the minimum is never looked for", "abc abc", "abc abc"},
      {"no secret", "HTTP \"400 Bad Request\": {\"E1\" \"bad field\" [\"x\"]}",
       "HTTP \"400 Bad Request\": {\"E1\" \"bad field\" [\"x\"]}"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scrubber().scrub(c.in), c.want) << c.in;
  }
}

TEST(Scrubber, EmptySecretsHideNothing) {
  const Scrubber none({"", "   ", "\n"}, {{"", ""}});
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.scrub("any text at all"), "any text at all");
}

// The user sees the braced record of the error text; with the secret gone, the same record.
TEST(Scrubber, KeepsTheRecordUsersSee) {
  const common::Error error("HTTP \"400 Bad Request\": {\"E1\" " + common::goQuote("echo: " + basicValue()) + " [" +
                            common::goQuote(kKey) + "]}");
  EXPECT_EQ(scrubber().scrub(mapQueryError(error).text()), R"({"E1" "echo: ***" ["***"]})");
  const common::Error failed(": {\"E2\" \"denied for " + kSecret + "\" [\"" + kAccount + "\"]}");
  EXPECT_EQ(scrubber().scrub(mapQueryError(failed).text()), R"({"E2" "denied for ***" ["***"]})");
}

TEST(Scrubber, CutsOnlyOnceTheSecretsAreOut) {
  // A secret across the cut must not leave its head behind.
  for (size_t before : {4070u, 4080u, 4085u, 4090u}) {
    SCOPED_TRACE(before);
    const std::string text = std::string(before, 'a') + base64() + std::string(10'000, 'b');
    const std::string shown = scrubber().scrub(text, kUserTextLimit);
    EXPECT_LE(shown.size(), kUserTextLimit);
    EXPECT_EQ(shown.find(base64().substr(0, 4)), std::string::npos);
    EXPECT_TRUE(shown.ends_with(" more bytes)")) << shown.substr(before - 10);
  }
}

TEST(Scrubber, StaysQuickOnTextsMadeOfEscapeCharacters) {
  // Every backslash and percent sign may start an encoded secret; none may make the work blow up.
  const std::string text = std::string(200'000, '\\') + std::string(100'000, '%') + "\\u00" + std::string(50'000, '\\');
  EXPECT_EQ(scrubber().scrub(text), text);
  const std::string mixed = [] {
    std::string s;
    for (int i = 0; i < 20'000; ++i) s += "\\\\\\u0073%73s3c\\";
    return s;
  }();
  EXPECT_EQ(scrubber().scrub(mixed), mixed);
}

TEST(InstanceScrubber, KnowsEverySecretOfTheSettings) {
  sdk::DataSourceInstanceSettings s;
  s.jsonData = R"({"host":"https://hostuser:host%2Fpass-77@svc.example","tlsAuth":true,"httpHeaderName1":"X-T"})";
  s.basicAuthEnabled = true;
  s.basicAuthUser = "proxy-user";
  s.decryptedSecureJsonData = {{"apiKey", kKey},
                               {"apiSecret", kSecret},
                               {"account", "acct-735190"},
                               {"basicAuthPassword", "proxy-pass-91"},
                               {"httpHeaderValue1", "tenant-token-3e"},
                               {"tlsClientCert", kPem},
                               {"tlsClientKey", "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIKeyBodyLine0123456789abcdefghijklmnop\n"
                                                "-----END PRIVATE KEY-----\n"}};
  auto settings = Load(s.jsonData, s.decryptedSecureJsonData);
  ASSERT_TRUE(settings) << settings.error().text();
  auto options = sdk::httpClientOptionsFromSettings(
      {.jsonData = s.jsonData, .secure = &s.decryptedSecureJsonData, .basicAuthEnabled = true, .basicAuthUser = s.basicAuthUser});
  ASSERT_TRUE(options) << options.error().text();
  const Scrubber scrubber = instanceScrubber(s, *settings, *options);

  const std::string forms[] = {
      kKey, kSecret, "acct-735190", "proxy-pass-91", "tenant-token-3e", kLine1,
      "MC4CAQAwBQYDK2VwBCIEIKeyBodyLine0123456789abcdefghijklmnop",
      basicValue(),
      sdk::basicAuthorization("proxy-user", "proxy-pass-91"),
      "host%2Fpass-77",  // the host's password as written
      "host/pass-77",    // and as sent
      sdk::basicAuthorization("hostuser", "host/pass-77"),
  };
  for (const std::string& form : forms) {
    SCOPED_TRACE(form);
    EXPECT_EQ(scrubber.scrub("[" + form + "]"), "[***]");
  }
}

}  // namespace
}  // namespace plugin
