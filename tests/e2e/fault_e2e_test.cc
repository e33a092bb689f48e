// A service whose answers break off, never end or inflate without bound, met through the plugin
// binary: the query that meets it fails alone with its own clear error, the queries beside it
// succeed, and the plugin stays up.

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e_fixture.h"

namespace e2e {
namespace {

using tools::Answer;
using tools::Endpoint;
using tools::Fault;

Answer faulty(Fault fault, std::string body, uint64_t inflatedBytes = 0) {
  Answer a{200, std::move(body)};
  a.fault = fault;
  a.inflatedBytes = inflatedBytes;
  return a;
}

std::string tableQuery(const std::string& text) { return R"({"queryText":")" + text + R"(","resultFormat":"table"})"; }

class Faults : public EndToEnd {
 protected:
  // One request of a query that meets `answer` at `endpoint` (the first such request) followed by
  // a good one; checks the first query's error and the second one's rows.
  void expectOnlyTheFirstFails(Endpoint endpoint, Answer answer, const std::string& error,
                               std::map<std::string, std::string> grafanaConfig = {}) {
    answer.forQuery = "events | take 3";
    service().enqueue(endpoint, std::move(answer));
    sdk::QueryDataRequest request{context(), {}, {}};
    request.pluginContext.grafanaConfig.merge(grafanaConfig);
    request.queries.push_back(dataQuery("broken", tableQuery("events | take 3")));
    request.queries.push_back(dataQuery("fine", tableQuery("alerts | take 2")));
    auto response = plugin().queryData(request);
    ASSERT_TRUE(response) << response.error().text();
    ASSERT_EQ(response->responses.size(), 2u);
    EXPECT_EQ(response->responses.at("broken").error, error);
    const sdk::DataResponse& fine = response->responses.at("fine");
    EXPECT_EQ(fine.error, "");
    ASSERT_EQ(fine.frames.size(), 1u);
    EXPECT_EQ(fine.frames[0].rows(), 2u);
  }

  void expectStillAnswering() {
    auto health = plugin().checkHealth({context(), {}});
    ASSERT_TRUE(health) << health.error().text();
    EXPECT_EQ(health->status, sdk::HealthStatus::Ok) << health->message;
  }
};

TEST_F(Faults, EachBrokenAnswerFailsOnlyItsOwnQuery) {
  ASSERT_NO_FATAL_FAILURE(restartPlugin({"GF_DATAPROXY_RESPONSE_LIMIT=100000"}));
  const std::string tooLarge = "error in getting query results: the query service's answer is larger than 100000 bytes";
  const std::string results = R"({"columns":[{"name":"n","type":"long"}],"rows":[[1],[2],[3]]})";
  struct Case {
    const char* name;
    Endpoint endpoint;
    Answer answer;
    std::string error;
  };
  const Case cases[] = {
      {"gzip bomb of 1 GiB", Endpoint::Results, faulty(Fault::GzipBomb, "", uint64_t{1} << 30), tooLarge},
      {"endless body", Endpoint::Results, faulty(Fault::EndlessBody, R"({"columns":[],"rows":[)"), tooLarge},
      {"7 MB body", Endpoint::Results, Answer{200, std::string(7'000'000, ' ') + results}, tooLarge},
      {"body shorter than its length", Endpoint::Results, faulty(Fault::ShortBody, results),
       "error in getting query results: unexpected EOF"},
      {"status cut short", Endpoint::Status, faulty(Fault::ShortBody, R"({"queryId":"x","state":"COMPLETE"})"),
       "error in getting query status: unexpected EOF"},
      {"reset mid-body", Endpoint::Results, faulty(Fault::ResetMidBody, results),
       "error in getting query results: read tcp 127.0.0.1:" + std::to_string(service().port()) +
           ": read: connection reset by peer"},
      {"closed after the headers", Endpoint::Results, faulty(Fault::CloseAfterHeaders, results),
       "error in getting query results: unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectOnlyTheFirstFails(c.endpoint, c.answer, c.error);
  }
  // Grafana's own setting comes before the environment.
  expectOnlyTheFirstFails(Endpoint::Results, Answer{200, std::string(7'000'000, ' ') + results},
                          "error in getting query results: the query service's answer is larger than 5000 bytes",
                          {{"GF_RESPONSE_LIMIT", "5000"}});
  expectStillAnswering();
  // Warned about once per client, however many answers were too large: the instance made for the
  // changed configuration has a client of its own.
  int warnings = 0;
  for (const std::string& line : stopAndReadLog())
    if (line.find("Response body exceeded the response limit") != std::string::npos) ++warnings;
  EXPECT_EQ(warnings, 2);
}

}  // namespace
}  // namespace e2e
