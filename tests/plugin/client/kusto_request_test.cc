/*
 * Runs whole queries against a scripted service and checks the requests sent, their times on the
 * fake clock and the final text. A test queues answers per endpoint, makes one call, then reads
 * back what the service received. The expected path is submit, status polls with growing waits,
 * then results on completion or a cancel once the poll budget is used up. Submit, polls and cancel
 * draw on one plugin timeout, but not in the same way, and the tests on timeouts and rate limits
 * pin down those differences. Answers must be queued before the call, since the client runs it to
 * the end in one go.
 */
#include "client_fixture.h"

namespace plugin::test_client {
namespace {

using Seconds = std::vector<std::chrono::seconds>;

class KustoRequest : public ClientTest {
 protected:
  std::string statusPath(std::string_view id) const { return std::string(kSubmitPath) + "/" + std::string(id); }
  void submitAnswers(std::string_view id) { enqueue(Endpoint::Submit, 200, tools::statusBody(id, "RUNNING")); }
  // The queued answers name q1 whatever id the submit answer gave. Cancel paths in the escaping
  // test still carry the submit id, so the id in a status answer must not replace it.
  void running(int n) {
    for (int i = 0; i < n; ++i) enqueue(Endpoint::Status, 200, tools::statusBody("q1", "RUNNING"));
  }
  std::string run(std::string_view kql = "events | take 1") { return textOf(client->KustoRequest(settings, kql)); }
};

// Follows a query that succeeds on its third poll. The waits are 1, 2 and 3 seconds, which puts
// the polls at 1, 3 and 6; the results request follows in the same second as the last poll, so
// completion adds no wait.
TEST_F(KustoRequest, RunsAQueryThroughSubmitPollsAndResults) {
  tools::ServiceOptions o;
  o.runningPolls = 2;
  o.account = "12345";
  o.apiKey = "key";
  o.apiSecret = "secret";
  start(o);
  settings.Account = "12345";
  settings.APIKey = "key";
  settings.APISecret = "secret";
  markWaits();
  auto table = client->KustoRequest(settings, "events\r\n| take 2");
  ASSERT_TRUE(table) << table.error().text();
  ASSERT_EQ(table->Tables.size(), 1u);
  EXPECT_EQ(table->Tables[0].TableName, "Table_0");
  EXPECT_EQ(table->Tables[0].Rows.size(), 2u);

  const auto seen = service->requests();
  ASSERT_EQ(seen.size(), 5u);
  const std::string base = "/api/storagedataaccess/12345/v2/query";
  EXPECT_EQ(seen[0].path, base);
  // The query was passed in with a carriage return before the newline. This path drops it before
  // sending, whereas the schema call sends its text as given.
  EXPECT_EQ(seen[0].body, "events\n| take 2");
  // Requests 1 to 3 are the polls: two answered as running because of runningPolls, and the one
  // that finds the query finished.
  for (size_t i = 1; i <= 3; ++i) {
    EXPECT_EQ(seen[i].method, "GET");
    EXPECT_TRUE(seen[i].path.starts_with(base + "/")) << seen[i].path;
  }
  EXPECT_EQ(seen[4].method, "POST");
  EXPECT_EQ(seen[4].path, seen[1].path + "/results");
  for (const auto& r : seen) EXPECT_EQ(r.header("Authorization"), "Basic a2V5OnNlY3JldA==");
  EXPECT_EQ(requestTimes(), (Seconds{0s, 1s, 3s, 6s, 6s}));
  EXPECT_EQ(client->queryEndpoint, kQueryEndpoint);
  // The account never reaches the log.
  EXPECT_EQ(allLogged().find("12345"), std::string::npos);
  // The logged URL has the word accountID where the requested path has 12345, so the line can
  // still be matched without showing the account.
  EXPECT_NE(allLogged().find("HTTP request to POST " + service->url() + "/api/storagedataaccess/accountID/v2/query with "),
            std::string::npos);
}

// The wait grows by one second per poll, not by doubling: 1 + 2 + 3 + 4 uses exactly the 10
// seconds. The cancel goes out one second after the last poll, at 11, so the call as a whole lasts
// longer than the plugin timeout. A 200 is enough for the cancel to count as done, because its
// body here is not JSON.
TEST_F(KustoRequest, PollsAt1_3_6_10AndCancelsOneSecondLater) {
  settings.PluginTimeout = 10s;
  submitAnswers("q1");
  running(4);
  enqueue(Endpoint::Cancel, 200, "not even json");
  markWaits();
  EXPECT_EQ(run(), "plugin timeout getting query status after 10s. Query has been cancelled");
  const auto seen = service->requests();
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(requestTimes(), (Seconds{0s, 1s, 3s, 6s, 10s, 11s}));
  EXPECT_EQ(seen[5].path, statusPath("q1") + "/cancel");
  EXPECT_EQ(seen[5].method, "POST");
  const auto m = messages();
  const std::vector<std::string> waits(m.begin(), m.end());
  auto count = [&](const std::string& s) { return std::count(waits.begin(), waits.end(), s); };
  EXPECT_EQ(count("Query status backing off for 4s"), 1);
  // After waits of 1, 2 and 3 seconds, 10 - 6 leaves 4, and this is logged once. The next wait
  // takes all of the 4.
  EXPECT_EQ(count("Time remaining: 4s"), 1);
  EXPECT_EQ(count("Time remaining: 0s"), 0);  // the last, cut wait logs no remaining line
}

// A rate-limited cancel is not retried: the budget is spent by then, so the requests stop at
// second 2. The outer text embeds the cancel error, and the same error stays reachable as the
// cause, so callers can inspect it without parsing the message.
TEST_F(KustoRequest, ReportsAFailedCancelWithItsCause) {
  settings.PluginTimeout = 1s;
  submitAnswers("q1");
  running(1);
  enqueue(Endpoint::Cancel, 429, "");
  markWaits();
  auto r = client->KustoRequest(settings, "q");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            R"(plugin timeout getting query status after 1s. There was an error cancelling the query: backoff limit exceeded: 1s with response status "429")");
  ASSERT_TRUE(r.error().cause());
  EXPECT_EQ(r.error().cause()->text(), R"(backoff limit exceeded: 1s with response status "429")");
  EXPECT_EQ(requestTimes(), (Seconds{0s, 1s, 2s}));
}

// Pins the edges of the budget. 999ms truncates to 0 whole seconds, so no poll is made and the
// cancel follows one second after the submit. A negative timeout behaves differently from zero:
// one poll goes out at once, without a wait, before the cancel. One second allows a single poll at
// 1 and a cancel at 2.
TEST_F(KustoRequest, HandlesPluginTimeoutsOfZeroNegativeAndOneSecond) {
  struct Case {
    const char* name;
    // Held in nanoseconds so that a case can be shorter than a second; 999ms would not convert to
    // whole seconds implicitly.
    std::chrono::nanoseconds timeout;
    int statusRequests;
    Seconds times;
    const char* error;
  };
  const Case cases[] = {
      {"below one second", 999ms, 0, {0s, 1s}, "plugin timeout getting query status after 0s. Query has been cancelled"},
      {"negative", -5s, 1, {0s, 0s, 1s}, "plugin timeout getting query status after -5s. Query has been cancelled"},
      {"one second", 1s, 1, {0s, 1s, 2s}, "plugin timeout getting query status after 1s. Query has been cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start({});
    markWaits();
    settings.PluginTimeout = c.timeout;
    submitAnswers("q1");
    running(c.statusRequests);
    enqueue(Endpoint::Cancel, 200, "{}");
    EXPECT_EQ(run(), c.error);
    EXPECT_EQ(service->requests(Endpoint::Status).size(), static_cast<size_t>(c.statusRequests));
    EXPECT_EQ(service->requests(Endpoint::Cancel).size(), 1u);
    EXPECT_EQ(requestTimes(), c.times);
  }
}

// Covers answers that end polling before the budget does. The number in the messages counts polls
// made, starting at 1, so a query cancelled on the first poll reports 1 retries. State names are
// matched by case: lower-case complete is polled past, as is a state the client doesn't know, and
// the third answer then ends the query. For a failed query only the first argument is shown, and
// parts that are empty are left out.
TEST_F(KustoRequest, EndsOnTheStatesTheServiceReports) {
  struct Case {
    const char* name;
    std::vector<std::string> statuses;
    std::string error;
  };
  const Case cases[] = {
      {"cancelled at once", {tools::statusBody("q1", "CANCELLED")}, "query cancelled after 1 retries"},
      {"error with an argument", {tools::failedStatusBody("q1", "E1", "Bad column", {"x", "y"})}, R"(: {"E1" "Bad column" ["x"]})"},
      {"error without arguments", {tools::failedStatusBody("q1", "E1", "Bad column")}, R"(: {"E1" "Bad column"})"},
      {"error with an empty first argument", {tools::failedStatusBody("q1", "E1", "Bad column", {"", "y"})},
       R"(: {"E1" "Bad column"})"},
      {"error with a code only", {tools::failedStatusBody("q1", "E1", "")}, R"(: {"E1"})"},
      {"error with nothing, third poll",
       {tools::statusBody("q1", "complete"), tools::statusBody("q1", ""), R"({"queryId":"q1","state":"ERROR"})"},
       "query error after 3 retries"},
      {"error text taken as received", {tools::failedStatusBody("q1", "E\"1", "a\nb", {"}"})}, ": {\"E\"1\" \"a\nb\" [\"}\"]}"},
      {"status not decodable", {R"({"state":5})"}, "error in decoding status response: "},
      {"status exchange failed", {R"({"error_code":"E9"})"}, R"(error in getting query status: HTTP "500 Internal Server Error": {"E9" "" []})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start({});
    submitAnswers("q1");
    // Only the last case uses a 500. The others arrive with 200, so a failed query is recognised
    // from the state in the body. A failed exchange is worded differently too: it prints its
    // record in full, with the empty message and argument list kept.
    for (const std::string& body : c.statuses)
      enqueue(Endpoint::Status, c.name == std::string("status exchange failed") ? 500 : 200, body);
    expectText(run(), c.error);
    EXPECT_EQ(service->requests(Endpoint::Status).size(), c.statuses.size());
    EXPECT_TRUE(service->requests(Endpoint::Cancel).empty());  // only a used-up budget cancels
  }
}

// A missing id and a null id give the same error, and so does a bare JSON null, while text that
// isn't JSON fails earlier, in decoding. An HTTP error from the submit is passed on without a
// prefix, unlike errors of the status and results requests. No second request may follow in any of
// these cases.
TEST_F(KustoRequest, FailsOnSubmitAnswersWithoutAQueryId) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"empty object", 200, "{}", "query id is missing"},
      {"null", 200, "null", "query id is missing"},
      {"null id", 200, R"({"queryId":null})", "query id is missing"},
      {"not JSON", 200, "<html>", "error in decoding query response: "},
      {"exchange error unchanged", 401, "{}", R"(HTTP "401 Unauthorized")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start({});
    enqueue(Endpoint::Submit, c.status, c.body);
    expectText(run(), c.error);
    EXPECT_EQ(service->requests().size(), 1u);
  }
}

// The id comes from the service, so characters with a meaning in URLs must not change the path. In
// ../x?y#z the slash, question mark and hash become %2F, %3F and %23 and the whole id stays one
// segment. Letters, digits and - _ . ~ pass unchanged, and é is escaped as its two UTF-8 bytes,
// %C3%A9.
TEST_F(KustoRequest, PutsTheQueryIdIntoThePathAsOneEscapedSegment) {
  struct Case {
    const char* id;
    const char* segment;
  };
  const Case cases[] = {{"", "/"}, {"q-1_a.b~c", "/q-1_a.b~c"}, {"../x?y#z", "/..%2Fx%3Fy%23z"}, {"a b/é", "/a%20b%2F%C3%A9"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    start({});
    settings.PluginTimeout = 1s;
    submitAnswers(c.id);
    running(1);
    enqueue(Endpoint::Cancel, 200, "");
    run();
    const auto seen = service->requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].path, std::string(kSubmitPath) + c.segment);
    EXPECT_EQ(seen[2].path, std::string(kSubmitPath) + c.segment + "/cancel");
  }
}

// The waits, in order: 1 for the submit's rate limit, polls after 1 and 2, 1 for the status rate
// limit, polls after 3 and 3, and 1 before the cancel. Before the fourth poll 9 - 1 - 2 - 3 leaves
// 3, so its step of 4 is cut to 3. Had the status rate limit been charged, only 2 would be left
// there.
TEST_F(KustoRequest, SpendsSubmitRateLimitsFromTheBudgetButNotStatusOnes) {
  settings.PluginTimeout = 10s;
  enqueue(Endpoint::Submit, 429, "");
  submitAnswers("q1");
  // Budget 9 after the submit: polls after 1, 2, 3 and the cut 3 s. The second poll meets a 429
  // that is waited out without touching the poll budget.
  enqueue(Endpoint::Status, 200, tools::statusBody("q1", "RUNNING"));
  enqueue(Endpoint::Status, 429, "");
  running(3);
  enqueue(Endpoint::Cancel, 200, "");
  markWaits();
  EXPECT_EQ(run(), "plugin timeout getting query status after 10s. Query has been cancelled");
  EXPECT_EQ(clock->waits(), (Seconds{1s, 1s, 2s, 1s, 3s, 3s, 1s}));
}

// Polls at 1, 3 and 6 leave 4 seconds, and the fourth wait takes them. The last request therefore
// has no budget to wait out a 429 and fails at once. That is an error of the status request, not a
// used-up poll loop, so no cancel is sent.
TEST_F(KustoRequest, FailsWhenTheLastStatusRequestMeetsARateLimit) {
  settings.PluginTimeout = 10s;
  submitAnswers("q1");
  running(3);
  enqueue(Endpoint::Status, 429, "");
  EXPECT_EQ(run(), R"(error in getting query status: backoff limit exceeded: 10s with response status "429")");
  EXPECT_TRUE(service->requests(Endpoint::Cancel).empty());
}

// Both failures come after the query completed. The first is an HTTP error and the second a 200
// whose body holds no data; each gets its own prefix, and even the 503 is not retried.
TEST_F(KustoRequest, WrapsResultErrors) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"exchange failed", 503, "busy", "error in getting query results: HTTP \"503 Service Unavailable\" with malformed error response: "},
      {"no data", 200, R"({"result":null})", "error in parsing query results: unable to parse response, parsed response has no data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start({});
    submitAnswers("q1");
    enqueue(Endpoint::Status, 200, tools::statusBody("q1", "COMPLETE"));
    enqueue(Endpoint::Results, c.status, c.body);
    expectText(run(), c.error);
    EXPECT_EQ(service->requests(Endpoint::Results).size(), 1u);
  }
}

// The results body comes back as the service sent it, even one no table can be made from: reading
// it is the caller's step.
TEST_F(KustoRequest, FetchQueryResultsHandsOverTheBodyUnread) {
  // The second body contains a NUL character, so its length of 19 is given explicitly; built from
  // the pointer alone, the string would end there and the test would miss a cut-off body.
  for (const std::string& body : {std::string(R"({"result":null})"), std::string("not json \r\n\0 at all", 19)}) {
    SCOPED_TRACE(body);
    start({});
    submitAnswers("q1");
    enqueue(Endpoint::Status, 200, tools::statusBody("q1", "COMPLETE"));
    enqueue(Endpoint::Results, 200, body);
    auto fetched = client->FetchQueryResults(settings, "events | take 1");
    ASSERT_TRUE(fetched) << fetched.error().text();
    EXPECT_EQ(*fetched, body);
  }
}

TEST_F(KustoRequest, SendsNoAuthorizationUnlessBothKeyAndSecretAreSet) {
  struct Case {
    const char* key;
    const char* secret;
  };
  for (const Case& c : {Case{"key", ""}, Case{"", "secret"}}) {
    SCOPED_TRACE(c.key);
    start({});
    settings.APIKey = c.key;
    settings.APISecret = c.secret;
    settings.PluginTimeout = 1s;
    submitAnswers("q1");
    running(1);
    enqueue(Endpoint::Cancel, 200, "");
    run();
    // Checked on the submit, the poll and the cancel alike, since the one-second budget takes the
    // call through all three.
    for (const auto& r : service->requests()) EXPECT_EQ(r.header("Authorization"), "");
  }
}

}  // namespace
}  // namespace plugin::test_client
