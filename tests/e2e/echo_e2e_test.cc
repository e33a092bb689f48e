// A service, or a proxy in front of it, that echoes the request it received: the Authorization
// header (as it is and percent-encoded), the credentials in a JSON text of its own, the account in
// the path, the custom header and its certificate, in an error record, a plain 500 body and the
// error text of a failed query. No form of a secret may reach the query's error, the health
// message, the resource body or the plugin's log (the fixture checks the log after each test),
// and the record users see stays the same, minus the secrets.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/json_writer.h"
#include "e2e/e2e_fixture.h"

namespace e2e {
namespace {

using tools::Answer;
using tools::Endpoint;
using tools::RecordedRequest;

// Credentials with every kind of byte that encoders treat differently.
constexpr const char* kEchoKey = "e2e-key<&>\"7c41d0";
constexpr const char* kEchoSecret = "e2e sec/ret+\\\xC3\xA9-0b9e";

std::string percentEncoded(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

enum class Road { Query, Health, Resource };

TEST_F(EndToEnd, NoFormOfASecretReachesUsersOrTheLogWhenTheServiceEchoesTheRequest) {
  const std::string certificate = service().caPem();
  const std::function<std::string(const RecordedRequest&)> echo = [certificate](const RecordedRequest& r) {
    const std::string auth = r.header("Authorization");
    common::JsonWriter credentials;
    credentials.beginObject();
    credentials.key("user");
    credentials.string(kEchoKey);
    credentials.key("password");
    credentials.string(kEchoSecret);
    credentials.endObject();
    return "denied " + r.method + " " + r.path + " with Authorization: " + auth + " (sent as auth=" +
           percentEncoded(auth) + "), credentials " + credentials.str() + ", tenant " + r.header("X-Tenant") +
           ", certificate " + certificate;
  };
  auto record = [&] {
    Answer a{400, ""};
    a.bodyFrom = [echo](const RecordedRequest& r) {
      return tools::errorBody("E_ECHO", echo(r), {r.header("Authorization"), kEchoSecret});
    };
    return a;
  };
  auto plain = [&] {
    Answer a{500, "", {{"Content-Type", "text/plain"}}};
    a.bodyFrom = echo;
    return a;
  };
  // The query ID is the Authorization header, so the status URL carries it percent-encoded.
  Answer echoedId{200, ""};
  echoedId.bodyFrom = [](const RecordedRequest& r) { return tools::statusBody(r.header("Authorization"), "RUNNING"); };
  Answer failedState{200, ""};
  failedState.bodyFrom = [echo](const RecordedRequest& r) {
    return tools::failedStatusBody("q", "E_ECHO", echo(r), {r.header("Authorization")});
  };

  struct Case {
    const char* name;
    Road road;
    std::vector<std::pair<Endpoint, Answer>> script;
    std::string want;  // how the text users see begins
  };
  const std::string seen = " with Authorization: *** (sent as auth=***), credentials {";
  const Case cases[] = {
      {"error record, query", Road::Query, {{Endpoint::Submit, record()}},
       R"({"E_ECHO" "denied POST /api/storagedataaccess/***/v2/query)" + seen},
      {"error record, health", Road::Health, {{Endpoint::Test, record()}},
       R"(HTTP "400 Bad Request": {"E_ECHO" "denied POST /api/storagedataaccess/***/v2/query)" + seen},
      {"error record, resource", Road::Resource, {{Endpoint::SyncQuery, record()}},
       R"({"message":"{\"E_ECHO\" \"denied POST /api/storagedataaccess/***/v2/sync/query with Authorization: *** )"
       R"((sent as auth=***), credentials {)"},
      {"plain 500 body, query", Road::Query, {{Endpoint::Submit, plain()}}, "storage data access service unavailable"},
      {"plain 500 body, health", Road::Health, {{Endpoint::Test, plain()}}, "check your host url"},
      {"plain 500 body, resource", Road::Resource, {{Endpoint::SyncQuery, plain()}},
       R"({"message":"storage data access service unavailable"})"},
      {"failed query state, after an echoed query ID", Road::Query,
       {{Endpoint::Submit, echoedId}, {Endpoint::Status, failedState}},
       R"({"E_ECHO" "denied GET /api/storagedataaccess/***/v2/query/***)" + seen},
  };

  // A negative plugin timeout polls once, at once: the failed state arrives without a wait.
  const sdk::PluginContext ctx =
      context(R"("pluginTimeout":"-1s")", {{"apiKey", kEchoKey}, {"apiSecret", kEchoSecret}});
  const size_t statusRequests = service().requests(Endpoint::Status).size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [endpoint, answer] : c.script) service().enqueue(endpoint, answer);
    std::string shown;
    switch (c.road) {
      case Road::Query: {
        auto r = plugin().queryData({ctx, {}, {dataQuery("A", R"({"queryText":"events | take 1"})")}});
        ASSERT_TRUE(r) << r.error().text();
        shown = r->responses.at("A").error;
        break;
      }
      case Road::Health: {
        auto r = plugin().checkHealth({ctx, {}});
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->status, sdk::HealthStatus::Error);
        shown = r->message;
        break;
      }
      case Road::Resource: {
        sdk::CallResourceRequest call;
        call.pluginContext = ctx;
        call.method = "GET";
        call.path = call.url = "events";
        auto r = plugin().callResource(call);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->status, 502);
        shown = r->body;
        break;
      }
    }
    EXPECT_TRUE(shown.starts_with(c.want)) << shown;
    for (const std::string& form : secretForms()) EXPECT_EQ(shown.find(form), std::string::npos) << form;
  }
  // The failed state was asked for: the service really echoed the status request.
  EXPECT_EQ(service().requests(Endpoint::Status).size(), statusRequests + 1);
}

}  // namespace
}  // namespace e2e
