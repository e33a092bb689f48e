// Answers whose body cannot be read whole: each step names the transport's cause, or the response
// limit, instead of what the JSON reader makes of a part.

#include "client_fixture.h"

namespace plugin::test_client {
namespace {

using tools::Fault;

Answer faulty(Fault fault, std::string body, int status = 200) {
  Answer a{status, std::move(body)};
  a.fault = fault;
  return a;
}

class BodyFault : public ClientTest {
 protected:
  // The client with a response limit or timeout of its own, sharing the fixture's service, clock
  // and log.
  void limitTo(int64_t limit, std::chrono::milliseconds timeout = 30s) {
    sdk::HttpClientOptions o;
    o.tlsCACert = service->caPem();
    o.responseLimit = limit;
    o.timeout = timeout;
    auto http = sdk::HttpClient::create(o);
    ASSERT_TRUE(http) << http.error().text();
    client->httpClient = *http;
  }
  // Submit and status answered well, so that the results step meets the scripted answer.
  void upToResults() {
    enqueue(Endpoint::Submit, 200, tools::statusBody("q1", "RUNNING"));
    enqueue(Endpoint::Status, 200, tools::statusBody("q1", "COMPLETE"));
  }
  std::string run() { return textOf(client->KustoRequest(settings, "events | take 1")); }
  std::string schema() { return textOf(client->GetSchemaKustoRequest(settings, "events | getschema")); }
};

TEST_F(BodyFault, NamesTheCauseAtEachStep) {
  const std::string results = R"({"columns":[{"name":"n","type":"long"}],"rows":[[1],[2],[3]]})";
  const std::string complete = tools::statusBody("q1", "COMPLETE");

  upToResults();
  service->enqueue(Endpoint::Results, faulty(Fault::ShortBody, results));
  EXPECT_EQ(run(), "error in getting query results: unexpected EOF");

  upToResults();
  service->enqueue(Endpoint::Results, faulty(Fault::CloseAfterHeaders, results));
  EXPECT_EQ(run(), "error in getting query results: unexpected EOF");

  // A status answer cut short would otherwise read as a whole one when its first half parses.
  enqueue(Endpoint::Submit, 200, tools::statusBody("q1", "RUNNING"));
  service->enqueue(Endpoint::Status, faulty(Fault::ShortBody, complete + std::string(complete.size(), ' ')));
  EXPECT_EQ(run(), "error in getting query status: unexpected EOF");

  // A body that is whole but no JSON still says so.
  upToResults();
  enqueue(Endpoint::Results, 200, results.substr(0, results.size() / 2));
  expectText(run(), "error in parsing query results: invalid JSON: ");

  service->enqueue(Endpoint::SyncQuery, faulty(Fault::ShortBody, results));
  EXPECT_EQ(schema(), "unexpected EOF");

  // The query timeout running out while the body still streams.
  ASSERT_NO_FATAL_FAILURE(limitTo(0, 300ms));
  upToResults();
  service->enqueue(Endpoint::Results, faulty(Fault::EndlessBody, "["));
  EXPECT_EQ(run(), "error in getting query results: context deadline exceeded (Client.Timeout or context "
                   "cancellation while reading body)");
}

TEST_F(BodyFault, SaysWhenTheAnswerPassesTheResponseLimit) {
  ASSERT_NO_FATAL_FAILURE(limitTo(1000));
  upToResults();
  enqueue(Endpoint::Results, 200, std::string(5000, ' ') + "{}");
  EXPECT_EQ(run(), "error in getting query results: the query service's answer is larger than 1000 bytes");

  upToResults();
  Answer bomb = faulty(Fault::GzipBomb, "");
  bomb.inflatedBytes = 1 << 20;
  service->enqueue(Endpoint::Results, bomb);
  EXPECT_EQ(run(), "error in getting query results: the query service's answer is larger than 1000 bytes");

  service->enqueue(Endpoint::SyncQuery, faulty(Fault::EndlessBody, "{"));
  EXPECT_EQ(schema(), "the query service's answer is larger than 1000 bytes");
}

TEST_F(BodyFault, KeepsUnauthorizedAndRateLimitedAnswersAsTheyWere) {
  // A 401 is never read, so a broken body does not change its text.
  service->enqueue(Endpoint::Submit, faulty(Fault::ShortBody, R"({"error_code":"E"})", 401));
  EXPECT_EQ(run(), R"(HTTP "401 Unauthorized")");

  // A 429 is waited out and retried whatever its body did.
  service->enqueue(Endpoint::Submit, faulty(Fault::ResetMidBody, "slow down", 429));
  enqueue(Endpoint::Submit, 200, "{}");
  Reply ex = client->request({service->url() + kSubmitPath, service->url() + kSubmitPath}, "POST",
                                std::string("q"), {}, settings, 10s, 1s);
  ASSERT_TRUE(ex.body) << ex.body.error().text();
  EXPECT_EQ(*ex.body, "{}");
  EXPECT_EQ(clock->waits(), (std::vector<std::chrono::seconds>{1s}));

  // Any other status with a broken body: the transport's words, not a malformed error record.
  service->enqueue(Endpoint::Submit, faulty(Fault::ShortBody, R"({"error_code":"E","error_message":"m"})", 500));
  EXPECT_EQ(run(), "unexpected EOF");
}

}  // namespace
}  // namespace plugin::test_client
