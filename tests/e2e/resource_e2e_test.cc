// Resource calls through the plugin binary: the schema routes answer JSON from the service's
// synchronous query; other paths get the router's not-found answer, other methods a 405, and a
// failed schema query a 502 with its message.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <simdjson.h>

#include "e2e/e2e_fixture.h"
#include "tools/query_service/sample_data.h"

namespace e2e {
namespace {

// Calls the plugin's resource routes and checks the status and body that come back, with the
// schema answers parsed and compared to the service's own column list. resourceCall keeps the
// whole text as the URL and cuts the path at the first '?', so "events?from=now-1h" has the path
// "events"; without a '?', find gives npos and substr keeps everything.
sdk::CallResourceRequest resourceCall(sdk::PluginContext ctx, std::string path, std::string method = "GET") {
  sdk::CallResourceRequest r;
  r.pluginContext = std::move(ctx);
  r.url = path;
  r.path = path.substr(0, path.find('?'));
  r.method = std::move(method);
  return r;
}

TEST_F(EndToEnd, SchemaRoutesAnswerTheTablesColumnsAsJson) {
  for (const std::string table : {"events", "alerts", "network_events", "events_all"}) {
    SCOPED_TRACE(table);
    auto response = plugin().callResource(resourceCall(context(), table + "?from=now-1h"));
    ASSERT_TRUE(response) << response.error().text();
    EXPECT_EQ(response->status, 200);
    // A missing header gives an empty list through operator[], so the comparison fails instead of
    // throwing.
    EXPECT_EQ(response->headers["Content-Type"], std::vector<std::string>{"application/json"});
    ASSERT_TRUE(response->body.ends_with("}\n")) << response->body;

    // The elements, arrays and string views below point into this parser's document, so it must
    // outlive them and not parse again meanwhile.
    simdjson::dom::parser parser;
    simdjson::dom::element body;
    ASSERT_EQ(parser.parse(simdjson::padded_string(response->body)).get(body), simdjson::SUCCESS) << response->body;
    simdjson::dom::array tables, rows;
    ASSERT_EQ(body["Tables"].get(tables), simdjson::SUCCESS);
    ASSERT_EQ(tables.size(), 1u);
    std::string_view name;
    ASSERT_EQ(tables.at(0)["TableName"].get(name), simdjson::SUCCESS);
    // A fixed name, the same for each route, not the table asked for.
    EXPECT_EQ(name, "Table_0");
    ASSERT_EQ(tables.at(0)["Rows"].get(rows), simdjson::SUCCESS);

    // One row per column of the service's table, led by the column's name.
    std::vector<std::string> got, want;
    for (simdjson::dom::element row : rows) {
      std::string_view column;
      ASSERT_EQ(row.at(0).get(column), simdjson::SUCCESS);
      got.emplace_back(column);
    }
    for (const tools::ColumnDef& c : tools::tableSchema(table)) want.emplace_back(c.name);
    // Comparing vectors checks the order and number of columns as well as their names.
    EXPECT_EQ(got, want);
  }
}

TEST_F(EndToEnd, OtherResourceCallsGetNotFoundOrMethodNotAllowed) {
  struct Case {
    const char* name;
    std::string path;
    std::string method;
    int wantStatus;
    std::string wantBody;
  };
  // Paths match whole and by case, so "Events" and "events/" miss. On a known route only the exact
  // method "GET" passes: "get" is refused like POST, with an empty body.
  const Case cases[] = {
      {"capitalised path", "Events", "GET", 404, "404 page not found\n"},
      {"trailing slash", "events/", "GET", 404, "404 page not found\n"},
      {"unknown table", "users", "GET", 404, "404 page not found\n"},
      {"POST to a route", "events", "POST", 405, ""},
      {"lower-case get", "alerts", "get", 405, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = plugin().callResource(resourceCall(context(), c.path, c.method));
    // An HTTP error status is still a completed call: the result holds a value and the status is
    // inside it.
    ASSERT_TRUE(response) << response.error().text();
    EXPECT_EQ(response->status, c.wantStatus);
    EXPECT_EQ(response->body, c.wantBody);
  }
}

TEST_F(EndToEnd, SchemaRouteReportsAFailedSchemaQueryAsBadGateway) {
  // The plugin keeps an instance until the settings' update time changes, so no earlier call here
  // may have made one with the right secret.
  auto response = plugin().callResource(resourceCall(context("", {{"apiSecret", "wrong-secret-91b4d2"}}), "events"));
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(response->status, 502);
  // The service's 401 appears only inside the message, with its quotes escaped in the JSON; the
  // caller's own status is 502.
  EXPECT_EQ(response->body, "{\"message\":\"HTTP \\\"401 Unauthorized\\\"\"}\n");
}

}  // namespace
}  // namespace e2e
