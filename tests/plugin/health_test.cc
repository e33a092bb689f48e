// The health check: the connection test against real servers on loopback, and the hint chosen
// from each kind of failure.
#include "handler_fixture.h"
#include "support/socket_servers.h"

namespace plugin::test_handlers {
namespace {

using CheckHealth = HandlerTest;

// Expected for a 401 or a 403. The connection cases reach it from a wrong secret and from a 403
// whose body is an HTML page, so no readable error record is needed for this hint.
constexpr const char* kCredentialsHint = "check your Host, API Key, API Secret or Account ID";
constexpr const char* kHostHint = "check your host url";

// Fills in the instance settings and leaves the other context fields at their defaults. The
// failing cases pass the same altered settings here and to the factory, so both describe one
// connection.
sdk::CheckHealthRequest healthRequest(const sdk::DataSourceInstanceSettings& s) {
  sdk::CheckHealthRequest r;
  r.pluginContext.dataSourceInstanceSettings = s;
  return r;
}

// The message alone would not prove that a query was sent, so the test also reads what the service
// recorded on its Test endpoint: one request with the exact query text.
TEST_F(CheckHealth, AHealthyServiceIsWorking) {
  auto ds = datasource();
  auto result = ds->CheckHealth(healthRequest(instanceSettings()));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, sdk::HealthStatus::Ok);
  EXPECT_EQ(result->message, "Data source is working");
  EXPECT_EQ(result->jsonDetails, "");
  // Asserted rather than expected, because the next line indexes the first request and must not
  // run on an empty list.
  ASSERT_EQ(service->requests(Endpoint::Test).size(), 1u);
  EXPECT_EQ(service->requests(Endpoint::Test)[0].body, "events | take 1");
  EXPECT_TRUE(logged("CheckHealth called"));
  EXPECT_FALSE(logged("error connecting data source"));
}

TEST_F(CheckHealth, EachFailureGivesItsHint) {
  // Both servers are declared before the cases and live until the test ends; the cases hold just
  // their port numbers.
  test::PlainHttpServer plainHttp;
  test::SilentServer silent;
  struct Case {
    const char* name;
    std::string host;      // empty: the fixture's service
    std::string moreJson;  // added to the plain settings
    std::string apiSecret;  // empty: the right one
    std::optional<Answer> answer;  // scripted answer to the test query
    std::string want;
  };
  const std::string loopback = "https://127.0.0.1:";
  // A 400 with a readable record comes back as the client's own text, while a 500 with the body
  // "oops" ends in the host hint. The silent server's case cuts the query timeout to 300ms, which
  // bounds its wait.
  const Case cases[] = {
      {"wrong secret: 401", "", "", "wrong", std::nullopt, kCredentialsHint},
      {"403 whose body is no error record", "", "", "",
       Answer{403, "<html>go away</html>", {{"Content-Type", "text/html"}}}, kCredentialsHint},
      {"400 with the service's record: the client's own text", "", "", "",
       Answer{400, tools::errorBody("BAD_QUERY", "cannot run", {"x"})},
       R"(HTTP "400 Bad Request": {"BAD_QUERY" "cannot run" ["x"]})"},
      {"500 whose body is no error record", "", "", "", Answer{500, "oops"}, kHostHint},
      {"refused connection", loopback + std::to_string(test::closedLoopbackPort()), "", "", std::nullopt, kHostHint},
      {"plain HTTP behind the https URL", loopback + std::to_string(plainHttp.port()), "", "", std::nullopt,
       kHostHint},
      {"no headers within the query timeout", loopback + std::to_string(silent.port()), R"("queryTimeout":"300ms")",
       "", std::nullopt, "kelvora suite database unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log belongs to the fixture and is shared by the cases. Without clearing it, the error
    // line of an earlier case would satisfy the last check of a later one.
    clearLog();
    sdk::DataSourceInstanceSettings s = instanceSettings(nullptr, c.moreJson);
    if (!c.host.empty()) {
      // Relies on the service's URL standing in the JSON exactly as url() gives it; replace throws
      // std::out_of_range if find returns npos.
      const size_t at = s.jsonData.find(service->url());
      s.jsonData.replace(at, service->url().size(), c.host);
    }
    // Changes what the client sends, while the service still demands the fixture's secret, so the
    // refusal comes from the service's own check and needs no scripted answer.
    if (!c.apiSecret.empty()) s.decryptedSecureJsonData["apiSecret"] = c.apiSecret;
    if (c.answer) service->enqueue(Endpoint::Test, *c.answer);
    auto ds = datasource(s);
    ASSERT_TRUE(ds);
    auto result = ds->CheckHealth(healthRequest(s));
    // A failed connection is still a successful call: the result holds a value, and the failure
    // shows in its status and message.
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, sdk::HealthStatus::Error);
    EXPECT_EQ(result->message, c.want);
    EXPECT_TRUE(logged("error connecting data source"));
  }
}

// Feeds error texts straight to healthMessage, without a server. Credential phrases win over
// storage phrases, and those win over host phrases; a text with no known phrase comes back
// unchanged.
TEST(HealthMessage, PicksTheHintByPhrasesInOrder) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // Texts with two phrases fix the order. The 403 case also contains "malformed error response",
  // which gives the host hint in the 502 case, yet the credentials hint wins.
  const Case cases[] = {
      {"401", R"(HTTP "401 Unauthorized": {"UNAUTHORIZED" "bad key"})", kCredentialsHint},
      {"403", R"(malformed error response: HTTP "403 Forbidden")", kCredentialsHint},
      {"credentials before i/o timeout", "Unauthorized after i/o timeout", kCredentialsHint},
      {"i/o timeout", "dial tcp 10.1.1.1:443: i/o timeout", "storage data access service unavailable"},
      {"no route to host", "connect: no route to host", "storage data access service unavailable"},
      {"unreachable before host hints", "no route to host; connection refused", "storage data access service unavailable"},
      {"client timeout", "(Client.Timeout exceeded while awaiting headers)", "kelvora suite database unavailable"},
      {"transport timeout", "net/http: timeout awaiting response headers", "kelvora suite database unavailable"},
      {"no such host", "dial tcp: lookup nowhere.invalid: no such host", kHostHint},
      {"malformed error response", R"(malformed error response: HTTP "502 Bad Gateway")", kHostHint},
      {"connection refused", "connect: connection refused", kHostHint},
      {"plain HTTP", "http: server gave HTTP response to HTTPS client", kHostHint},
      {"network is unreachable", "connect: network is unreachable", kHostHint},
      {"no data is not looked for", "parsed response has no data", "parsed response has no data"},
      {"no record is extracted", R"(HTTP "400 Bad Request": {"E1" "bad"})", R"(HTTP "400 Bad Request": {"E1" "bad"})"},
      {"phrases are case-sensitive", "unauthorized", "unauthorized"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(healthMessage(common::Error(c.in)), c.want);
  }
}

}  // namespace
}  // namespace plugin::test_handlers
