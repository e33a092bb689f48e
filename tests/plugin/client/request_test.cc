/*
 * Tests the single HTTP exchange that the higher-level calls rest on: sending, sorting the answer
 * into a body or an error text, and waiting out rate limits. The caller hands in a budget and a
 * first step; the reply carries the body or error together with the budget that is left, so the
 * next exchange can go on from there. Only a 429 leads to another attempt. Waits run on a fake
 * clock, so the tests compare them exactly.
 */
#include "client_fixture.h"
#include "support/socket_servers.h"

namespace plugin::test_client {
namespace {

class Request : public ClientTest {
 protected:
  // A target holds the URL to request and the one to show in logs and errors. They are equal here
  // because these tests use no account; the transport error test makes them differ.
  Target submit() const { return {service->url() + kSubmitPath, service->url() + kSubmitPath}; }
  Reply post(std::chrono::seconds budget, std::chrono::seconds step = 1s) const {
    return client->request(submit(), "POST", std::string("events | take 1"), {}, settings, budget, step);
  }
};

// Sends one request per case to the same service and expects the full budget back each time. A 401
// is reported by status alone, even with a decodable record in its body. Other failures are
// decoded, and an empty object or null counts as a record with empty parts, while an empty body,
// plain text or a field of the wrong type counts as malformed. Quotes inside a message are escaped
// in the text, unlike in the errors of a failed query.
TEST_F(Request, SortsEachStatusIntoBodyOrErrorText) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    tools::HeaderList headers;
    std::string want;  // the body on success, else the error text
    bool ok;
  };
  const Case cases[] = {
      {"200", 200, R"({"queryId":"q1"})", {}, R"({"queryId":"q1"})", true},
      {"204 without content", 204, "", {}, "", true},
      {"401 never decoded", 401, R"({"error_code":"E1","error_message":"m"})", {}, R"(HTTP "401 Unauthorized")", false},
      {"400 with a record", 400, R"({"error_code":"E1","error_message":"bad field","error_message_args":["x"]})", {},
       R"(HTTP "400 Bad Request": {"E1" "bad field" ["x"]})", false},
      {"400 with {}", 400, "{}", {}, R"(HTTP "400 Bad Request": {"" "" []})", false},
      {"400 with null", 400, "null", {}, R"(HTTP "400 Bad Request": {"" "" []})", false},
      {"quote in the message", 403, R"({"error_code":"E2","error_message":"say \"no\"","error_message_args":["a","b"]})",
       {}, R"(HTTP "403 Forbidden": {"E2" "say \"no\"" ["a" "b"]})", false},
      {"500 with an empty body", 500, "", {}, "HTTP \"500 Internal Server Error\" with malformed error response: ", false},
      {"503 with plain text", 503, "down for maintenance", {{"Content-Type", "text/plain"}},
       "HTTP \"503 Service Unavailable\" with malformed error response: ", false},
      {"a redirect that reaches the exchange", 302, R"({"error_code":"MOVED"})", {{"Location", "https://elsewhere.invalid/"}},
       R"(HTTP "302 Found": {"MOVED" "" []})", false},
      {"wrong kind in the record", 400, R"({"error_code":5})", {}, "HTTP \"400 Bad Request\" with malformed error response: ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    enqueue(Endpoint::Submit, c.status, c.body, c.headers);
    Reply ex = post(10s);
    EXPECT_EQ(ex.remaining, 10s);
    ASSERT_EQ(ex.body.has_value(), c.ok) << (ex.body ? *ex.body : ex.body.error().text());
    expectText(ex.body ? *ex.body : ex.body.error().text(), c.want);
  }
  // The requests of all cases add up on one service, so a retry or a followed redirect back to it
  // would raise the count above the number of cases.
  EXPECT_EQ(service->requests().size(), std::size(cases));  // none retried
  EXPECT_TRUE(clock->waits().empty());
}

// With nothing left to spend, the first 429 is final: no wait and no second request. The message
// still says 300s, as it quotes the plugin timeout and not the budget of 0.
TEST_F(Request, FailsAtOnceOnARateLimitWithNoBudgetLeft) {
  settings.PluginTimeout = 300s;
  enqueue(Endpoint::Submit, 429, "");
  Reply ex = post(0s);
  ASSERT_FALSE(ex.body);
  EXPECT_EQ(ex.body.error().text(), R"(backoff limit exceeded: 300s with response status "429")");
  EXPECT_EQ(ex.remaining, 0s);
  EXPECT_TRUE(clock->waits().empty());
}

// Steps double from 1: after waits of 1, 2 and 4 seconds, 3 of the 10 remain, so the step of 8 is
// cut to 3. One more request is made with the budget at 0, and its 429 ends the exchange, which
// gives five requests for four waits.
TEST_F(Request, WaitsOutRateLimitsWithDoublingStepsWithinTheBudget) {
  settings.PluginTimeout = 59900ms;  // whole seconds, truncated: 59
  for (int i = 0; i < 5; ++i) enqueue(Endpoint::Submit, 429, "");
  Reply ex = post(10s);
  ASSERT_FALSE(ex.body);
  // The number is the plugin timeout, whatever budget the caller gave.
  EXPECT_EQ(ex.body.error().text(), R"(backoff limit exceeded: 59s with response status "429")");
  EXPECT_EQ(ex.remaining, 0s);
  EXPECT_EQ(clock->waits(), (std::vector<std::chrono::seconds>{1s, 2s, 4s, 3s}));
  EXPECT_EQ(service->requests().size(), 5u);
  const auto m = messages();
  EXPECT_EQ(std::count_if(m.begin(), m.end(), [](const std::string& s) { return s.starts_with("HTTP request to "); }), 5);
  EXPECT_EQ(std::count(m.begin(), m.end(), "Query rate limit exceeded, backing off for 3s"), 1);
  // The cut wait logs its remaining time here, whereas the last wait of the status polls does not.
  EXPECT_EQ(std::count(m.begin(), m.end(), "Time remaining: 0s"), 1);
}

// Two rate limits cost 1 + 2 seconds, so 10 comes back as 7. The query call depends on this figure
// to charge the submit's waits to its polls.
TEST_F(Request, ReturnsTheRetrysBodyWithTheReducedBudget) {
  enqueue(Endpoint::Submit, 429, "");
  enqueue(Endpoint::Submit, 429, "");
  enqueue(Endpoint::Submit, 200, "done");
  Reply ex = post(10s);
  ASSERT_TRUE(ex.body) << ex.body.error().text();
  EXPECT_EQ(*ex.body, "done");
  EXPECT_EQ(ex.remaining, 7s);
  EXPECT_EQ(clock->waits(), (std::vector<std::chrono::seconds>{1s, 2s}));
}

// The step is larger than the budget from the start, so the first wait is 3 and not 8. Reaching 0
// doesn't end the exchange by itself; the request after the wait is still sent, and only its 429
// does.
TEST_F(Request, CutsTheWaitToTheBudgetAndRetriesWithNoneLeft) {
  enqueue(Endpoint::Submit, 429, "");
  enqueue(Endpoint::Submit, 429, "");
  settings.PluginTimeout = 3s;
  Reply ex = post(3s, 8s);
  ASSERT_FALSE(ex.body);
  EXPECT_EQ(ex.body.error().text(), R"(backoff limit exceeded: 3s with response status "429")");
  EXPECT_EQ(clock->waits(), (std::vector<std::chrono::seconds>{3s}));
  EXPECT_EQ(service->requests().size(), 2u);
}

// Shows the step rule on its own. A wait that fits doubles the step, even one that uses the budget
// exactly: 4 and 4 gives 0 and 8. A cut wait keeps it, so 3 and 8 gives 0 and 8. Without a
// positive budget there is no wait, and a negative one comes back as 0.
TEST_F(Request, CalculatesTheNextBudgetAndStep) {
  struct Case {
    std::chrono::seconds budget, step, wantBudget, wantStep;
    std::vector<std::chrono::seconds> waits;
  };
  const Case cases[] = {
      {10s, 1s, 9s, 2s, {1s}}, {3s, 8s, 0s, 8s, {3s}}, {4s, 4s, 0s, 8s, {4s}}, {-5s, 1s, 0s, 1s, {}}, {0s, 1s, 0s, 1s, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.budget.count()) + "/" + std::to_string(c.step.count()));
    test::FakeSleeper fresh;
    // A copy of the client gets its own sleeper, so the waits of one case don't mix with those of
    // the next and the fixture's client stays as it was.
    Client probe = *client;
    probe.sleep = fresh.sleeper();
    EXPECT_EQ(probe.calculateTimeRemaining(c.budget, c.step), std::make_pair(c.wantBudget, c.wantStep));
    EXPECT_EQ(fresh.waits(), c.waits);
  }
}

// A GET has no body, yet its line keeps the trailing space after with, so both methods share one
// log format. Comparing the whole list also shows that a successful exchange logs nothing else.
TEST_F(Request, LogsMethodUrlAndBodyWithNothingAfterWithForAGet) {
  enqueue(Endpoint::Status, 200, "{}");
  const Target status{service->url() + kSubmitPath + "/q1", service->url() + kSubmitPath + "/q1"};
  ASSERT_TRUE(client->request(status, "GET", std::nullopt, {}, settings, 0s, 1s).body);
  enqueue(Endpoint::Submit, 200, "{}");
  ASSERT_TRUE(post(0s).body);
  EXPECT_EQ(messages(), (std::vector<std::string>{"HTTP request to GET " + status.url + " with ",
                                                  "HTTP request to POST " + submit().url + " with events | take 1"}));
  EXPECT_EQ(service->requests()[0].body, "");
  EXPECT_EQ(service->requests()[0].method, "GET");
}

TEST_F(Request, SetsHeadersUnderTheirCanonicalNames) {
  enqueue(Endpoint::Submit, 200, "{}");
  ASSERT_TRUE(client->request(submit(), "POST", std::string("q"), {{"authorization", "Basic eDp5"}, {"x-custom-id", "7"}},
                              settings, 0s, 1s)
                  .body);
  // The list of names is compared letter by letter because HTTP header names ignore case, and a
  // lookup that does the same would hide a wrong spelling.
  const auto headers = service->requests()[0].headers;
  auto has = [&](const char* name, const char* value) {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name && h.second == value; });
  };
  EXPECT_TRUE(has("Authorization", "Basic eDp5"));
  EXPECT_TRUE(has("X-Custom-Id", "7"));
}

// Connects to a loopback port with no listener. Unlike a 429, a refused connection is neither
// retried nor charged, so all 7 seconds come back. The text quotes the shown URL, which keeps the
// account out of the error as well as the log.
TEST_F(Request, PassesTransportErrorsOnUnchangedWithTheBudget) {
  const std::string base = "https://127.0.0.1:" + std::to_string(test::closedLoopbackPort());
  const Target nowhere{base + "/api/storagedataaccess/12345/v2/query", base + "/api/storagedataaccess/accountID/v2/query"};
  Reply ex = client->request(nowhere, "POST", std::string("q"), {}, settings, 7s, 1s);
  ASSERT_FALSE(ex.body);
  EXPECT_EQ(ex.remaining, 7s);
  EXPECT_EQ(ex.body.error().text(), "Post \"" + nowhere.shown + "\": dial tcp " + base.substr(8) + ": connect: connection refused");
  EXPECT_EQ(allLogged().find("12345"), std::string::npos);
}

}  // namespace
}  // namespace plugin::test_client
