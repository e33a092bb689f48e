// The schema routes as Grafana calls them: resource calls through the instance, answered from
// the stand-in service's synchronous endpoint.
#include "handler_fixture.h"

namespace plugin::test_handlers {
namespace {

using SchemaRoutes = HandlerTest;

sdk::CallResourceRequest call(std::string method, std::string path, std::string query = "") {
  sdk::CallResourceRequest r;
  r.method = std::move(method);
  r.url = query.empty() ? path : path + "?" + query;
  r.path = std::move(path);
  return r;
}

sdk::CallResourceResponse callOk(const SampleDatasource& ds, sdk::CallResourceRequest r) {
  auto out = ds.CallResource(std::move(r));
  EXPECT_TRUE(out) << out.error().text();
  return out ? *out : sdk::CallResourceResponse{};
}

const sdk::ResourceHeaders kJson = {{"Content-Type", {"application/json"}}};

TEST_F(SchemaRoutes, AnswersTheSchemaAsJsonWithATrailingLineFeed) {
  // Markup characters in names come out as \u escapes.
  service->enqueue(Endpoint::SyncQuery,
                   Answer{200, resultsBody(R"([{"name":"ColumnName","type":"String"},{"name":"ColumnOrdinal","type":"Int32"}])",
                                           R"([["<a&b>",0],["src_ip",1]])")});
  auto ds = datasource();
  const sdk::CallResourceResponse r = callOk(*ds, call("GET", "events", "from=1&to=2"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers, kJson);
  EXPECT_EQ(r.body,
            R"({"Tables":[{"TableName":"Table_0","Columns":[)"
            R"({"ColumnName":"ColumnName","DataType":"String","ColumnType":"string"},)"
            R"({"ColumnName":"ColumnOrdinal","DataType":"Int32","ColumnType":"int"}],)"
            R"("Rows":[["\u003ca\u0026b\u003e",0],["src_ip",1]]}]})"
            "\n");
  const auto sync = service->requests(Endpoint::SyncQuery);
  ASSERT_EQ(sync.size(), 1u);
  EXPECT_EQ(sync[0].method, "POST");
  EXPECT_EQ(sync[0].path, "/api/storagedataaccess/" + std::string(kAccount) + "/v2/sync/query");
  EXPECT_EQ(sync[0].body, "events | getschema");
}

TEST_F(SchemaRoutes, EachRouteAsksForItsOwnTable) {
  const std::pair<const char*, const char*> routes[] = {
      {"events", "events | getschema"},
      {"/alerts", "alerts | getschema"},
      {"network_events", "network_events | getschema"},
      {"events_all", "events_all | getschema"},
  };
  auto ds = datasource();
  for (const auto& [path, kql] : routes) {
    SCOPED_TRACE(path);
    const sdk::CallResourceResponse r = callOk(*ds, call("GET", path));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers, kJson);
    EXPECT_TRUE(r.body.starts_with(R"({"Tables":[{"TableName":"Table_0","Columns":[{"ColumnName":"ColumnName",)"))
        << r.body;
    EXPECT_TRUE(r.body.ends_with("]]}]}\n")) << r.body;
    EXPECT_EQ(service->requests(Endpoint::SyncQuery).back().body, kql);
  }
}

TEST_F(SchemaRoutes, RefusesUnknownPathsAndOtherMethods) {
  struct Case {
    const char* name;
    std::string method, path;
    int status;
    sdk::ResourceHeaders headers;
    std::string body;
    std::string logLine;  // empty: none expected
  };
  const sdk::ResourceHeaders notFound = {{"Content-Type", {"text/plain; charset=utf-8"}},
                                         {"X-Content-Type-Options", {"nosniff"}}};
  const Case cases[] = {
      {"trailing slash", "GET", "events/", 404, notFound, "404 page not found\n", ""},
      {"capital E", "GET", "Events", 404, notFound, "404 page not found\n", ""},
      {"POST", "POST", "events", 405, {{"Allow", {"GET"}}}, "", "Invalid Method POST"},
      {"lower-case get", "get", "alerts", 405, {{"Allow", {"GET"}}}, "", "Invalid Method get"},
  };
  auto ds = datasource();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearLog();
    const sdk::CallResourceResponse r = callOk(*ds, call(c.method, c.path));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers, c.headers);
    EXPECT_EQ(r.body, c.body);
    if (!c.logLine.empty()) {
      EXPECT_EQ(messages(), std::vector<std::string>{c.logLine});
    }
  }
  EXPECT_TRUE(service->requests().empty());
}

TEST_F(SchemaRoutes, AFailedSchemaQueryIsA502WithTheUserText) {
  service->enqueue(Endpoint::SyncQuery, Answer{400, tools::errorBody("SYNTAX", "bad <query>", {"x"})});
  auto ds = datasource();
  const sdk::CallResourceResponse r = callOk(*ds, call("GET", "network_events"));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.headers, kJson);
  EXPECT_EQ(r.body, R"({"message":"{\"SYNTAX\" \"bad \u003cquery\u003e\" [\"x\"]}"})"
                    "\n");
  const std::vector<std::string> m = messages();
  ASSERT_GE(m.size(), 2u);
  EXPECT_EQ(m[m.size() - 2], "Error with query KQLRequest: network_events | getschema");
  EXPECT_EQ(m.back(), R"({\"SYNTAX\" \"bad \u003cquery\u003e\" [\"x\"]})");
}

}  // namespace
}  // namespace plugin::test_handlers
