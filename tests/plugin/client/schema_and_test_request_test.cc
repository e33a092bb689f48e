/*
 * Tests the schema query and the connection test, two calls that need one successful exchange each
 * and no polling. The schema call posts to the sync endpoint, reads the table straight from the
 * answer and passes exchange errors through a mapping that shortens them. The connection test
 * posts a fixed query to the submit path and judges the status alone. Both wait out rate limits
 * within the plugin timeout, with the doubling steps of the plain exchange.
 */
#include "client_fixture.h"

namespace plugin::test_client {
namespace {

// The mapping works on the error text, so the order of its tests decides. A record in braces comes
// first, even when a timeout phrase stands beside it. The i/o timeout phrase is tried before the
// client timeout, and a bad request gets its short text only when it has no record. Texts that
// match nothing, such as a 401 or a used-up backoff, come back as they were.
TEST(MapSchemaError, PicksTheRecordOrAShortTextInOrder) {
  struct Case {
    const char* name;
    const char* in;
    const char* out;
  };
  // The record runs from an opening brace to the first closing one, without regard to quotes. An
  // argument a}b therefore cuts the text after a, and a brace that is never closed gives no
  // record, so the phrases are tried next.
  const Case cases[] = {
      {"record", R"(HTTP "400 Bad Request": {"E1" "bad table" ["x"]})", R"({"E1" "bad table" ["x"]})"},
      {"closing brace inside an argument cuts the match", R"(HTTP "400 Bad Request": {"E1" "m" ["a}b"]})", R"({"E1" "m" ["a})"},
      {"record wins over phrases", R"(i/o timeout {"E"})", R"({"E"})"},
      {"opening brace without a closing one", "x { i/o timeout", "storage data access service unavailable"},
      {"no route", "dial tcp 192.0.2.7:443: connect: no route to host", "storage data access service unavailable"},
      {"malformed", R"(HTTP "503 Service Unavailable" with malformed error response: x)", "storage data access service unavailable"},
      {"client timeout", "net/http: timeout awaiting response headers (Client.Timeout exceeded while awaiting headers)",
       "kelvora lumivex database unavailable"},
      {"both timeouts: the earlier test wins", "i/o timeout (Client.Timeout exceeded while awaiting headers)",
       "storage data access service unavailable"},
      {"bad request without a record", R"(HTTP "400 Bad Request")", "kql query syntax error"},
      {"unauthorized unchanged", R"(HTTP "401 Unauthorized")", R"(HTTP "401 Unauthorized")"},
      {"rate limit unchanged", R"(backoff limit exceeded: 5s with response status "429")",
       R"(backoff limit exceeded: 5s with response status "429")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const common::Error mapped = detail::mapSchemaError(common::Error(c.in));
    EXPECT_EQ(mapped.text(), c.out);
  }
  // Unchanged errors keep their cause; mapped ones are plain texts.
  const common::Error wrapped = common::wrap("outer", common::Error("inner"));
  EXPECT_NE(detail::mapSchemaError(wrapped).cause(), nullptr);
  EXPECT_EQ(detail::mapSchemaError(common::Error("{x}")).cause(), nullptr);
}

class Schema : public ClientTest {
 protected:
  std::string run(std::string_view kql) { return textOf(client->GetSchemaKustoRequest(settings, kql)); }
};

// The text is sent byte for byte, carriage return included, while the polled query call normalises
// line ends first. One request yields the table, with no status or results request after it.
TEST_F(Schema, QueriesTheSyncEndpointWithTheTextUntouched) {
  tools::ServiceOptions o;
  o.account = "12345";
  start(o);
  settings.Account = "12345";
  auto table = client->GetSchemaKustoRequest(settings, "events\r\n| take 1");
  ASSERT_TRUE(table) << table.error().text();
  ASSERT_EQ(table->Tables.size(), 1u);
  const auto seen = service->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/storagedataaccess/12345/v2/sync/query");
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, "events\r\n| take 1");
  EXPECT_EQ(allLogged().find("12345"), std::string::npos);
}

// The account is one path segment, escaped: nothing in it moves the request to another path.
TEST_F(Schema, BuildsTheSyncPathFromTheFirstQuerySegment) {
  struct Case {
    const char* account;
    const char* path;
  };
  // A slash in the account becomes %2F, so acc/query stays one segment and can't be taken for the
  // query part of the path. Dots inside a longer account are left alone, but an account of just
  // two dots is written %2E%2E, because a bare .. would mean the parent path.
  for (const Case& c : {Case{"", "/api/storagedataaccess/v2/sync/query"},
                        Case{"acc/query", "/api/storagedataaccess/acc%2Fquery/v2/sync/query"},
                        Case{"../../admin?x=1#y", "/api/storagedataaccess/..%2F..%2Fadmin%3Fx%3D1%23y/v2/sync/query"},
                        Case{"..", "/api/storagedataaccess/%2E%2E/v2/sync/query"}}) {
    SCOPED_TRACE(c.account);
    start({});
    settings.Account = c.account;
    run("x");  // whatever the stand-in answers; only the path matters here
    ASSERT_EQ(service->requests().size(), 1u);
    EXPECT_EQ(service->requests()[0].path, c.path);
  }
}

// The record case loses its HTTP status prefix in the mapping, while the 401 keeps its full text.
// The last case is a successful exchange whose body can't be read as results; it keeps the parsing
// prefix and isn't turned into one of the short service messages.
TEST_F(Schema, MapsFailuresOfTheExchange) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    tools::HeaderList headers;
    std::string error;
  };
  const Case cases[] = {
      {"error record", 400, tools::errorBody("E1", "bad table", {"x"}), {}, R"({"E1" "bad table" ["x"]})"},
      {"plain-text error", 503, "down", {{"Content-Type", "text/plain"}}, "storage data access service unavailable"},
      {"unauthorized", 401, "", {}, R"(HTTP "401 Unauthorized")"},
      {"results not decodable", 200, "[1]", {}, "error in parsing query results: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start({});
    enqueue(Endpoint::SyncQuery, c.status, c.body, c.headers);
    expectText(run("events | getschema"), c.error);
  }
}

// The waits of 1 and 2 use up the 3 seconds, so the third 429 is final. Its text passes the
// mapping unchanged, and the user still sees that a rate limit was the reason.
TEST_F(Schema, KeepsTheRateLimitTextWhenThePluginTimeoutRunsOut) {
  settings.PluginTimeout = 3s;
  for (int i = 0; i < 3; ++i) enqueue(Endpoint::SyncQuery, 429, "");
  EXPECT_EQ(run("x"), R"(backoff limit exceeded: 3s with response status "429")");
  EXPECT_EQ(clock->waits(), (std::vector<std::chrono::seconds>{1s, 2s}));
}

class TestRequest : public ClientTest {};

// Any 200 passes, even with a body that isn't JSON, since this call only asks whether the service
// accepts the request. No status poll follows, so the submitted query is neither awaited nor
// cancelled. On a 401 the body is ignored as well and the error names the status alone.
TEST_F(TestRequest, SubmitsTheFixedQueryAndLooksAtTheStatusOnly) {
  enqueue(Endpoint::Test, 200, "not json at all");
  ASSERT_TRUE(client->TestRequest(settings));
  const auto seen = service->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, kSubmitPath);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, "events | take 1");

  enqueue(Endpoint::Test, 401, R"({"error_code":"E"})");
  auto denied = client->TestRequest(settings);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().text(), R"(HTTP "401 Unauthorized")");
}

// The service demands both credentials. With the key alone the client sends no header at all, not
// half a pair, and gets the 401; adding the secret to the same settings makes the next call pass,
// so credentials are read on each call.
TEST_F(TestRequest, SendsCredentialsOnlyWhenBothAreSet) {
  tools::ServiceOptions o;
  o.apiKey = "key";
  o.apiSecret = "secret";
  o.account = "12345";
  start(o);
  settings.Account = "12345";
  settings.APIKey = "key";
  EXPECT_EQ(client->TestRequest(settings).error().text(), R"(HTTP "401 Unauthorized")");
  settings.APISecret = "secret";
  EXPECT_TRUE(client->TestRequest(settings));
  const auto seen = service->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("Authorization"), "");
  EXPECT_EQ(seen[1].header("Authorization"), "Basic a2V5OnNlY3JldA==");
  EXPECT_EQ(seen[1].path, "/api/storagedataaccess/12345/v2/query");
}

// The whole plugin timeout is the budget of this one exchange: 1 + 2 + 4 leaves 3 of the 10
// seconds, the step of 8 is cut to that, and the fifth 429 ends the call.
TEST_F(TestRequest, WaitsOutRateLimitsUpToThePluginTimeout) {
  settings.PluginTimeout = 10s;
  for (int i = 0; i < 5; ++i) enqueue(Endpoint::Test, 429, "");
  EXPECT_EQ(client->TestRequest(settings).error().text(), R"(backoff limit exceeded: 10s with response status "429")");
  EXPECT_EQ(clock->waits(), (std::vector<std::chrono::seconds>{1s, 2s, 4s, 3s}));
}

}  // namespace
}  // namespace plugin::test_client
