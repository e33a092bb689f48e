// Whose failure each failed query is, as Grafana reads it off the wire: the status and error
// source of every data response, for each way the service (or the way to it) fails and each of
// the plugin's own failures, with the user texts as they were; the metrics count the same.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e_fixture.h"

namespace e2e {
namespace {

using tools::Answer;
using tools::Endpoint;
using tools::Fault;

// The text goes into the JSON unescaped, so a quote or backslash in it would break the query. The
// format is passed on as given, which lets a case send one the plugin refuses.
std::string tableQuery(const std::string& text, const std::string& format = "table") {
  return R"({"queryText":")" + text + R"(","resultFormat":")" + format + R"("})";
}

// Both arguments are spliced in as ready JSON. The total_count stays 1 whatever the data holds:
// the two rows [[1],[2]] still go out with a count of 1.
std::string resultsBody(const std::string& meta, const std::string& data) {
  return R"({"result":{"meta":)" + meta + R"(,"data":)" + data + R"(},"total_count":1})";
}

// One query with the answers scripted for it and the outcome expected. An empty script queues
// nothing for the query, as in the rows where the plugin itself is at fault.
struct Case {
  const char* name;
  // Empty stands for query JSON that is an array, not an object.
  std::string query;             // its own text, so that its scripted answer meets it alone
  std::vector<std::pair<Endpoint, Answer>> script;
  int status;
  std::string source;
  std::string error;             // empty: not looked at
  std::string format = "table";
};

// The HTTP status stays 200, so whatever goes wrong comes from how the body is delivered and not
// from the status code.
Answer faulty(Fault fault, std::string body) {
  Answer a{200, std::move(body)};
  a.fault = fault;
  return a;
}

TEST_F(EndToEnd, EachFailureSaysWhoseItIsAndHowWithItsTextUnchanged) {
  // The limit is set low so that the endless body is cut off soon; its expected error quotes these
  // 100000 bytes.
  ASSERT_NO_FATAL_FAILURE(restartPlugin({"GF_DATAPROXY_RESPONSE_LIMIT=100000"}));
  const std::string results = resultsBody(R"([{"name":"n","type":"UInt64"}])", "[[1],[2]]");
  const std::string status = R"({"queryId":"x","state":"COMPLETE"})";
  std::vector<Case> cases = {
      {"the service's 503 with its record", "events | take 11",
       {{Endpoint::Submit, Answer{503, tools::errorBody("E503", "overloaded")}}}, 503, "downstream",
       R"({"E503" "overloaded" []})"},
      {"the service refuses the credentials", "events | take 12", {{Endpoint::Submit, Answer{401, ""}}}, 401,
       "downstream", R"(HTTP "401 Unauthorized")"},
      {"a 500 without a record", "events | take 13", {{Endpoint::Status, Answer{500, "oops"}}}, 500, "downstream",
       "storage data access service unavailable"},
      {"the service rejects the query", "events | take 14",
       {{Endpoint::Status, Answer{200, tools::failedStatusBody("x", "KQL_SYNTAX", "bad token", {"|"})}}}, 400,
       "downstream", R"({"KQL_SYNTAX" "bad token" ["|"]})"},
      {"the service cancels the query", "events | take 15",
       {{Endpoint::Status, Answer{200, tools::statusBody("x", "CANCELLED")}}}, 502, "downstream",
       "query cancelled after 1 retries"},
      {"a body cut short", "events | take 16", {{Endpoint::Results, faulty(Fault::ShortBody, results)}}, 502,
       "downstream", "error in getting query results: unexpected EOF"},
      {"a connection reset mid-body", "events | take 17", {{Endpoint::Results, faulty(Fault::ResetMidBody, results)}},
       502, "downstream", ""},
      {"a connection closed after the headers", "events | take 18",
       {{Endpoint::Results, faulty(Fault::CloseAfterHeaders, results)}}, 502, "downstream",
       "error in getting query results: unexpected EOF"},
      {"a status answer cut short", "events | take 19", {{Endpoint::Status, faulty(Fault::ShortBody, status)}}, 502,
       "downstream", "error in getting query status: unexpected EOF"},
      {"an endless body", "events | take 20",
       {{Endpoint::Results, faulty(Fault::EndlessBody, R"({"result":{"meta":[],"data":[)")}}, 502, "downstream",
       "error in getting query results: the query service's answer is larger than 100000 bytes"},
      {"a gzip bomb", "events | take 21", {{Endpoint::Results, [] {
                                              Answer a = faulty(Fault::GzipBomb, "");
                                              // 2^30 is 1,073,741,824 bytes, more than ten
                                              // thousand times the response limit set above.
                                              a.inflatedBytes = uint64_t{1} << 30;
                                              return a;
                                            }()}},
       502, "downstream", ""},
      {"a results body that is no JSON", "events | take 22", {{Endpoint::Results, Answer{200, "<html>"}}}, 502,
       "downstream", ""},
      {"a status body that is no JSON", "events | take 23", {{Endpoint::Status, Answer{200, "<html>"}}}, 502,
       "downstream", ""},
      {"a results body without rows", "events | take 24",
       {{Endpoint::Results, Answer{200, resultsBody(R"([{"name":"n","type":"UInt64"}])", "[]")}}}, 502, "downstream",
       "your KQL query returned an empty result set"},
      {"a cell its column's type cannot hold", "events | take 25",
       {{Endpoint::Results, Answer{200, resultsBody(R"([{"name":"n","type":"UInt64"}])", R"([[true]])")}}}, 502,
       "downstream", ""},
      {"a gzip-compressed answer is no failure", "events | take 26",
       {{Endpoint::Results, faulty(Fault::Gzip, results)}}, 200, "", ""},
      {"query JSON that is no object", "", {}, 400, "plugin", ""},
      {"a format the plugin does not know", "events | take 27", {}, 400, "plugin", "unsupported query type: 'Table'",
       "Table"},
  };

  // All cases travel in one request, so the test also shows that a failing query leaves the other
  // responses with their own status and source.
  sdk::QueryDataRequest request{context(), {}, {}};
  for (Case& c : cases) {
    for (auto& [endpoint, answer] : c.script) {
      // Must be set before the answer is moved into the queue. Without it, an answer could meet
      // another case's query, as they all share one service.
      answer.forQuery = c.query;
      service().enqueue(endpoint, std::move(answer));
    }
    // The case's name is also the query's ref id, under which its response is looked up below, so
    // names must be unique.
    request.queries.push_back(dataQuery(c.name, c.query.empty() ? std::string("[1]") : tableQuery(c.query, c.format)));
  }
  // The counters run on for the life of the process, so only the difference between this reading
  // and the one after the request is checked.
  auto before = plugin().collectMetrics();
  ASSERT_TRUE(before) << before.error().text();
  auto response = plugin().queryData(request);
  // The call as a whole succeeds though most of its queries fail: failures are reported per query.
  ASSERT_TRUE(response) << response.error().text();
  int downstream = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const sdk::DataResponse& got = response->responses.at(c.name);
    EXPECT_EQ(got.status, c.status) << got.error;
    EXPECT_EQ(got.errorSource, c.source) << got.error;
    // Holds in both directions: a 200 carries no error text, and any other status must carry some,
    // even where the case leaves the exact text open.
    EXPECT_EQ(got.error.empty(), c.status == 200) << got.error;
    if (!c.error.empty()) {
      EXPECT_EQ(got.error, c.error);
    }
    if (c.source == "downstream") ++downstream;
  }

  // Each query the service failed is counted as its failure, and only those.
  auto after = plugin().collectMetrics();
  ASSERT_TRUE(after) << after.error().text();
  // How far a series rose between the two readings. A negative reading counts as 0 on either side,
  // so it cannot distort the difference.
  auto moved = [&](const std::string& series) {
    return std::max(0.0, sample(*after, series)) - std::max(0.0, sample(*before, series));
  };
  // The rows from take 11 to take 25 are downstream, so the expected rise is 15.
  EXPECT_EQ(moved(R"(grafana_plugin_remote_queries_total{outcome="error",source="downstream"})"), downstream);
  EXPECT_EQ(moved(R"(grafana_plugin_remote_queries_total{outcome="error",source="plugin"})"), 0);
  // Only the gzip row ends with status 200, yet two successes are expected: the series counts
  // remote queries, not data responses, and a failure of the plugin's own moves no error series.
  EXPECT_EQ(moved(R"(grafana_plugin_remote_queries_total{outcome="success",source="none"})"), 2);
}

TEST_F(EndToEnd, FailuresOnTheWayToTheServiceAreItsSide) {
  // A rate limit outlasting the time budget (none: a plugin timeout of 0 s) is the service's 429;
  // a port nobody listens on is a bad gateway; an answer slower than the query timeout times out.
  Answer limited{429, ""};
  // Ties the 429 to the first call's text, so the other two calls cannot use it up.
  limited.forQuery = "events | take 30";
  service().enqueue(Endpoint::Submit, std::move(limited));
  // The 3000 ms delay is ten times the 300 ms query timeout of the call that meets it, which
  // leaves a wide margin on a slow machine.
  Answer slow{200, tools::statusBody("x", "RUNNING"), {}, std::chrono::milliseconds(3000)};
  slow.forQuery = "events | take 31";
  service().enqueue(Endpoint::Status, std::move(slow));
  struct Call {
    const char* name;
    // Here the settings bring about the failure as much as the answers do, so each call carries
    // its own context.
    sdk::PluginContext context;
    std::string query;
    int status;
  };
  // Each its own data source, so that each has its own settings.
  auto own = [](sdk::PluginContext ctx, int64_t id) {
    // The plugin keeps an instance per data source until its last update time changes. With a
    // shared id, the second call would run with the first one's settings. The context is taken by
    // value, so the change stays in this copy.
    ctx.dataSourceInstanceSettings->id = id;
    return ctx;
  };
  const Call calls[] = {
      {"rate limit", own(context(R"("pluginTimeout":"0s")"), 101), "events | take 30", 429},
      {"no one listening", own(context("", {}, "https://127.0.0.1:1"), 102), "events | take 1", 502},
      {"too slow", own(context(R"("queryTimeout":"300ms")"), 103), "events | take 31", 504},
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(c.name);
    // Each call is a request of its own, so the ref id A can be used again.
    auto response = plugin().queryData({c.context, {}, {dataQuery("A", tableQuery(c.query))}});
    ASSERT_TRUE(response) << response.error().text();
    const sdk::DataResponse& got = response->responses.at("A");
    EXPECT_EQ(got.status, c.status) << got.error;
    // The status tells the three failures apart; the source is the same for all of them, even
    // where no connection was made.
    EXPECT_EQ(got.errorSource, "downstream") << got.error;
  }
}

}  // namespace
}  // namespace e2e
