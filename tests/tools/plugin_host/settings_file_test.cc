/*
 * Checks how a JSON settings text becomes the context that is handed to a plugin, what is filled
 * in for absent keys, and how bad input is reported. The parser gets the text and a plugin ID
 * directly, so no file is read. Error cases also guard the rule that a secure value must not be
 * repeated in a message.
 */
#include "tools/plugin_host/settings_file.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(ParseSettingsFile, FillsTheDataSourceAsGrafanaWouldSendIt) {
  auto c = tools::parseSettingsFile(R"({
    "id": 4, "uid": "zk", "name": "Zorvik", "url": "https://x", "user": "u", "database": "d",
    "basicAuth": true, "basicAuthUser": "b", "lastUpdated": 1700000000000, "apiVersion": "v1", "orgId": 2,
    "jsonData": {"host": "https://127.0.0.1:8443", "queryTimeout": "30s", "n": [1, {"a": null}]},
    "secureJsonData": {"apiKey": "k", "apiSecret": "s"},
    "grafanaConfig": {"GF_APP_URL": "http://localhost:3000"}
  })",
                                    "zorvik-kql-datasource");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->orgId, 2);
  EXPECT_EQ(c->pluginId, "zorvik-kql-datasource");
  EXPECT_EQ(c->grafanaConfig, (std::map<std::string, std::string>{{"GF_APP_URL", "http://localhost:3000"}}));
  // The plugin ID passed as second argument turns up twice, as the context's pluginId and as the
  // type of the data source below.
  const sdk::DataSourceInstanceSettings& s = *c->dataSourceInstanceSettings;
  EXPECT_EQ(s.id, 4);
  EXPECT_EQ(s.uid, "zk");
  EXPECT_EQ(s.name, "Zorvik");
  EXPECT_EQ(s.type, "zorvik-kql-datasource");
  EXPECT_EQ(s.url, "https://x");
  EXPECT_EQ(s.user, "u");
  EXPECT_EQ(s.database, "d");
  EXPECT_TRUE(s.basicAuthEnabled);
  EXPECT_EQ(s.basicAuthUser, "b");
  EXPECT_EQ(s.lastUpdatedMS, 1700000000000);
  EXPECT_EQ(s.apiVersion, "v1");
  // The object is passed on as compact JSON text, with its key order and nested values kept.
  EXPECT_EQ(s.jsonData, R"({"host":"https://127.0.0.1:8443","queryTimeout":"30s","n":[1,{"a":null}]})");
  EXPECT_EQ(s.decryptedSecureJsonData, (std::map<std::string, std::string>{{"apiKey", "k"}, {"apiSecret", "s"}}));
}

TEST(ParseSettingsFile, DefaultsWhatTheFileLeavesOut) {
  auto c = tools::parseSettingsFile("{}", "p");
  // An empty object is valid input. Its absent jsonData becomes an empty string, not "{}".
  ASSERT_TRUE(c);
  EXPECT_EQ(c->dataSourceInstanceSettings->id, 1);
  EXPECT_EQ(c->dataSourceInstanceSettings->name, "plugin-host");
  EXPECT_EQ(c->dataSourceInstanceSettings->jsonData, "");
}

TEST(ParseSettingsFile, NamesTheProblemButNeverASecureValue) {
  struct Case {
    const char* name;
    std::string json;
    std::string want;
  };
  // Keys are matched by exact case, so "jsondata" is refused instead of ignored, and the text "4"
  // is not converted to a number for "id".
  const Case cases[] = {
      {"not json", "{", "settings file: "},
      {"not an object", "[]", "settings file: must hold a JSON object"},
      {"misspelt key", R"({"jsondata":{}})", "settings file: unknown key \"jsondata\""},
      {"id as text", R"({"id":"4"})", "settings file: \"id\" must be an integer"},
      {"jsonData as text", R"({"jsonData":"{}"})", "settings file: \"jsonData\" must be an object"},
      {"secure value not a string", R"({"secureJsonData":{"apiKey":123456}})",
       "settings file: \"secureJsonData\": the value of \"apiKey\" must be a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = tools::parseSettingsFile(c.json, "p");
    ASSERT_FALSE(r);
    // A prefix is compared because the message for malformed JSON goes on after "settings file: ".
    EXPECT_TRUE(r.error().text().starts_with(c.want)) << r.error().text();
    // 123456 is the secure value in the last case; the message may name the key "apiKey" but not
    // what it holds.
    EXPECT_EQ(r.error().text().find("123456"), std::string::npos);
  }
}

}  // namespace
