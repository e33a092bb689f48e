// Data query requests as a whole (the request loop, per-query failures, what the log shows of a
// request) and the instance factory.
#include <algorithm>

#include "handler_fixture.h"
#include "plugin/redact.h"

namespace plugin::test_handlers {
namespace {

using QueryData = HandlerTest;
using Factory = HandlerTest;

TEST_F(QueryData, AnEmptyRequestGetsAnEmptyAnswer) {
  auto ds = datasource();
  auto out = ds->QueryData(request({}));
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->responses.empty());
  EXPECT_EQ(messages(), std::vector<std::string>{"QueryData called"});
}

TEST_F(QueryData, ALaterQueryWithTheSameRefIdWins) {
  auto ds = datasource();
  auto out = ds->QueryData(request({dataQuery("A", queryJson("events | take 2")), dataQuery("A", queryJson("events | take 3"))}));
  ASSERT_TRUE(out);
  ASSERT_EQ(out->responses.size(), 1u);
  const sdk::DataResponse& r = out->responses.at("A");
  ASSERT_EQ(r.frames.size(), 1u);
  EXPECT_EQ(r.frames[0].rows(), 3u);
  // Both ran (side by side, so in either order).
  const auto submits = service->requests(Endpoint::Submit);
  ASSERT_EQ(submits.size(), 2u);
  std::vector<std::string> bodies{submits[0].body, submits[1].body};
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(bodies, (std::vector<std::string>{"events | take 2", "events | take 3"}));
}

TEST_F(QueryData, AMalformedQueryFailsAloneBesideGoodOnes) {
  struct Case {
    const char* refId;
    std::string json;
  };
  const Case malformed[] = {
      {"invalid", "{\"queryText\":"},
      {"list", R"(["events | take 2"])"},
      {"number", "5"},
      {"text", R"("events | take 2")"},
      {"number as the query text", R"({"queryText":5,"resultFormat":"table"})"},
      {"list as the format", R"({"queryText":"events | take 2","resultFormat":["table"]})"},
  };
  std::vector<sdk::DataQuery> queries = {dataQuery("good", queryJson("events | take 2")),
                                         dataQuery("null", "null")};
  for (const Case& c : malformed) queries.push_back(dataQuery(c.refId, c.json));
  queries.push_back(dataQuery("good too", queryJson("alerts | take 2")));

  auto ds = datasource();
  auto out = ds->QueryData(request(std::move(queries)));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->responses.size(), std::size(malformed) + 3);
  for (const char* good : {"good", "good too"}) {
    SCOPED_TRACE(good);
    const sdk::DataResponse& r = out->responses.at(good);
    EXPECT_EQ(r.error, "");
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_EQ(r.frames[0].rows(), 2u);
  }
  // JSON null is an empty query: nothing to run, nothing wrong.
  EXPECT_TRUE(out->responses.at("null").frames.empty());
  EXPECT_EQ(out->responses.at("null").error, "");
  for (const Case& c : malformed) {
    SCOPED_TRACE(c.refId);
    const sdk::DataResponse& r = out->responses.at(c.refId);
    EXPECT_TRUE(r.frames.empty());
    EXPECT_TRUE(r.error.starts_with("malformed request query: ")) << r.error;
    EXPECT_GT(r.error.size(), std::string_view("malformed request query: ").size());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.errorSource, "plugin");
  }
  EXPECT_EQ(service->requests(Endpoint::Submit).size(), 2u);
}

TEST_F(QueryData, AQueryStillRunningWhenThePluginTimeoutEndsIsTheServicesTimeout) {
  tools::ServiceOptions running;
  running.runningPolls = 1000;
  auto svc = startService(std::move(running));
  auto ds = datasource(instanceSettings(svc.get(), R"("pluginTimeout":"3s")"));
  const auto out = ds->QueryData(request({dataQuery("A", queryJson("events | take 2"))}));
  ASSERT_TRUE(out);
  const sdk::DataResponse& r = out->responses.at("A");
  EXPECT_EQ(r.error, "plugin timeout getting query status after 3s. Query has been cancelled");
  EXPECT_EQ(r.status, 504);
  EXPECT_EQ(r.errorSource, "downstream");
  EXPECT_EQ(svc->requests(Endpoint::Cancel).size(), 1u);
  // Said at debug level, with the reference ID and without the query text.
  const std::string logged = allLogged();
  const size_t line = logged.find("query failed");
  ASSERT_NE(line, std::string::npos) << logged;
  const std::string failedLine = logged.substr(line, logged.find('\n', line) - line);
  for (const char* part : {"\"refId\":\"A\"", "\"status\":\"504\"", "\"errorSource\":\"downstream\""})
    EXPECT_NE(failedLine.find(part), std::string::npos) << part << " in " << failedLine;
  EXPECT_EQ(failedLine.find("events | take 2"), std::string::npos) << failedLine;
}

TEST_F(QueryData, TheIntervalReachesTheMacrosInWholeMilliseconds) {
  struct Case {
    const char* name;
    int64_t intervalMS;
    const char* sent;
  };
  // Grafana sends the interval in milliseconds; anything under one arrives as 0, printed as 1000ms.
  const Case cases[] = {
      {"under one millisecond", 0, "events | take 2 // 1000ms"},
      {"250 ms", 250, "events | take 2 // 250ms"},
  };
  auto ds = datasource();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const sdk::DataResponse r = runQuery(*ds, queryJson("events | take 2 // $__timeInterval"), c.intervalMS);
    ASSERT_FALSE(r.frames.empty());
    ASSERT_TRUE(r.frames.back().meta);
    EXPECT_EQ(r.frames.back().meta->executedQueryString, c.sent);
    EXPECT_EQ(service->requests(Endpoint::Submit).back().body, c.sent);
  }
}

TEST_F(QueryData, TheLoggedRequestHoldsNoSecret) {
  const std::string secrets[] = {kApiKey, kApiSecret, kAccount, "tok-c0ffee", "Bearer hdr-a11ce",
                                 "grafana_session=ck-b0b", "idt-cafe", "idt-beef",
                                 sdk::basicAuthorization(kApiKey, kApiSecret).substr(6)};
  auto ds = datasource();
  sdk::QueryDataRequest r = request({dataQuery("A", queryJson("events | take 2"))});
  r.pluginContext.dataSourceInstanceSettings->decryptedSecureJsonData["extraToken"] = "tok-c0ffee";
  r.headers = {{"http_Authorization", "Bearer hdr-a11ce"},
               {"Cookie", "grafana_session=ck-b0b"},
               {"X-ID-TOKEN", "idt-cafe"},
               {"HTTP_x-id-token", "idt-beef"},
               {"http_X-Dashboard-Uid", "dash-1"},
               {"FromAlert", "true"}};
  auto out = ds->QueryData(r);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->responses.at("A").frames.size(), 1u);  // the instance's own credentials still work

  const std::string log = allLogged();
  EXPECT_TRUE(logged("QueryData called"));
  for (const std::string& secret : secrets) EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  // Harmless headers stay readable.
  EXPECT_NE(log.find("dash-1"), std::string::npos);
}

TEST(RedactedRequest, ReplacesSecretsAndCredentialHeadersByTheirNames) {
  sdk::CheckHealthRequest r;
  sdk::DataSourceInstanceSettings s;
  s.decryptedSecureJsonData = {{"account", "acct-1"}, {"tlsClientKey", "PEM"}};  // no apiKey or apiSecret
  r.pluginContext.dataSourceInstanceSettings = s;
  r.headers = {{"authorization", "Basic eA=="}, {"http_Cookie", "c=1"}, {"X-Id-Token", "t"}, {"Accept", "*/*"}};
  const std::string json = redactedRequestJson(r);
  EXPECT_NE(json.find(R"("decryptedSecureJsonData":{"account":"account","apiKey":"apiKey","apiSecret":"apiSecret",)"
                      R"("tlsClientKey":"tlsClientKey"})"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("headers":{"Accept":"*/*","X-Id-Token":"X-Id-Token","authorization":"authorization",)"
                      R"("http_Cookie":"http_Cookie"})"),
            std::string::npos)
      << json;
  // The caller's request is left as it was.
  EXPECT_EQ(r.headers.at("authorization"), "Basic eA==");
}

TEST(RedactedRequest, HidesThePasswordOfEveryUrl) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"host in jsonData", R"({"host":"https://user:pa55@svc.example:8443/x","a":1})",
       R"({"host":"https://user:***@svc.example:8443/x","a":1})"},
      {"up to the last @ of the authority", "https://u:p@ss:w@host?q=a@b", "https://u:***@host?q=a@b"},
      {"an escaped quote in the password", R"({"host":"https://u:p\"w@h"})", R"({"host":"https://u:***@h"})"},
      {"JSON-escaped slashes", R"("https:\/\/u:pw@h\/x")", R"("https:\/\/u:***@h\/x")"},
      {"two URLs", "http://a:1@x and ftp://b:2@y/", "http://a:***@x and ftp://b:***@y/"},
      {"a user without password", "https://user@host/x", "https://user@host/x"},
      {"a port, no user", "https://host:8443/x@y", "https://host:8443/x@y"},
      {"the URL ends at its string", R"({"a":"https://host","b":"x:y@z"})", R"({"a":"https://host","b":"x:y@z"})"},
      {"no URL", "a:b@c", "a:b@c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redactUrlPasswords(c.in), c.want);
  }

  // Both logged requests, wherever a URL may stand.
  sdk::DataSourceInstanceSettings s;
  s.url = "https://grafana:url-pw-1@svc.example";
  s.jsonData = R"({"host":"https://api:host-pw-2@svc.example"})";
  sdk::QueryDataRequest query;
  query.pluginContext.dataSourceInstanceSettings = s;
  query.headers = {{"http_Referer", "https://viewer:ref-pw-3@grafana.example/d/x"}};
  query.queries = {dataQuery("A", R"({"queryText":"see https://q:query-pw-4@h"})")};
  sdk::CheckHealthRequest health;
  health.pluginContext.dataSourceInstanceSettings = s;
  for (const std::string& json : {redactedRequestJson(query), redactedRequestJson(health)}) {
    SCOPED_TRACE(json);
    for (const char* pw : {"url-pw-1", "host-pw-2", "ref-pw-3", "query-pw-4"}) EXPECT_EQ(json.find(pw), std::string::npos);
    EXPECT_NE(json.find(R"(https://api:***@svc.example)"), std::string::npos);
  }
}

TEST_F(Factory, ASettingsFailureIsReturnedUnchangedAndNotLogged) {
  const char* bad[] = {R"({"queryTimeout":"2h"})", R"({"queryTimeout":"soon"})", R"({"host":5})", "[1]"};
  for (const char* json : bad) {
    SCOPED_TRACE(json);
    sdk::DataSourceInstanceSettings s = instanceSettings();
    s.jsonData = json;
    const auto loaded = Load(s.jsonData, s.decryptedSecureJsonData);
    ASSERT_FALSE(loaded);
    const auto made = NewSampleDatasource(s, logger(), clock.sleeper());
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().text(), loaded.error().text());
    const auto viaFactory = instanceFactory(logger(), clock.sleeper())(s, sdk::PluginContext{});
    ASSERT_FALSE(viaFactory);
    EXPECT_EQ(viaFactory.error().text(), loaded.error().text());
  }
  EXPECT_EQ(allLogged(), "");
}

TEST_F(Factory, AnHttpSetUpFailureIsLoggedAtErrorLevel) {
  struct Case {
    const char* name;
    std::string moreJson;
    std::string caPem;  // replaces the service's certificate when not empty
    const char* message;
    std::string error;
  };
  const Case cases[] = {
      {"options", R"("serverName":5)", "", "failed to create HTTP client options",
       R"(field "serverName": expected a string, got a number)"},
      {"client", "", "not a certificate", "failed to create HTTP client", "failed to parse TLS CA PEM certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearLog();
    sdk::DataSourceInstanceSettings s = instanceSettings(nullptr, c.moreJson);
    if (!c.caPem.empty()) s.decryptedSecureJsonData["tlsCACert"] = c.caPem;
    const auto made = NewSampleDatasource(s, logger(), clock.sleeper());
    ASSERT_FALSE(made);
    const std::vector<std::string> m = messages();
    ASSERT_EQ(m, std::vector<std::string>{c.message});
    EXPECT_EQ(made.error().text(), c.error);
    common::JsonWriter errorText;
    errorText.string(c.error);
    const std::string line = allLogged();
    EXPECT_NE(line.find(R"("@level":"error")"), std::string::npos) << line;
    EXPECT_NE(line.find(R"("error":)" + errorText.str()), std::string::npos) << line;
  }
}

TEST_F(Factory, TwoDataSourcesKeepTheirOwnServiceAndSettings) {
  tools::ServiceOptions other;
  other.apiKey = "other-key";
  other.apiSecret = "other-secret";
  other.account = "other-account";
  auto otherService = startService(other);
  ASSERT_TRUE(otherService);
  sdk::DataSourceInstanceSettings a = instanceSettings();
  sdk::DataSourceInstanceSettings b = instanceSettings(otherService.get(), R"("queryTimeout":"45s")");
  b.id = 8;
  b.decryptedSecureJsonData["apiKey"] = "other-key";
  b.decryptedSecureJsonData["apiSecret"] = "other-secret";
  b.decryptedSecureJsonData["account"] = "other-account";
  auto dsA = datasource(a);
  auto dsB = datasource(b);
  ASSERT_TRUE(dsA && dsB);
  EXPECT_NE(dsA->client.httpClient, dsB->client.httpClient);
  EXPECT_EQ(dsA->settings->QueryTimeout, std::chrono::seconds(30));
  EXPECT_EQ(dsB->settings->QueryTimeout, std::chrono::seconds(45));

  EXPECT_EQ(runQuery(*dsA, queryJson("events | take 2")).frames.at(0).rows(), 2u);
  EXPECT_EQ(runQuery(*dsB, queryJson("alerts | take 3")).frames.at(0).rows(), 3u);
  ASSERT_EQ(service->requests(Endpoint::Submit).size(), 1u);
  EXPECT_EQ(service->requests(Endpoint::Submit)[0].body, "events | take 2");
  ASSERT_EQ(otherService->requests(Endpoint::Submit).size(), 1u);
  EXPECT_EQ(otherService->requests(Endpoint::Submit)[0].body, "alerts | take 3");
}

}  // namespace
}  // namespace plugin::test_handlers
