// Bodies that go wrong after the headers: the response limit on plain, chunked and compressed
// bodies, and bodies cut short or reset, each served for real by the stand-in service.

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/memory/memory_budget.h"
#include "sdk/http/client_options.h"
#include "sdk/http/http_client.h"
#include "support/captured_log.h"
#include "support/varied_text.h"
#include "tools/query_service/service.h"

namespace sdk {
namespace {

using tools::Answer;
using tools::Endpoint;
using tools::Fault;

constexpr const char* kResultsPath = "/api/storagedataaccess/v2/query/q1/results";
constexpr int64_t kLimit = 4096;

std::unique_ptr<tools::QueryService> startService(bool plainHttp = false) {
  tools::ServiceOptions options;
  options.plainHttp = plainHttp;
  auto svc = tools::QueryService::start(std::move(options));
  if (!svc) ADD_FAILURE() << svc.error().text();
  return svc ? std::move(*svc) : nullptr;
}

std::shared_ptr<const HttpClient> makeClient(const tools::QueryService& svc, HttpClientOptions o = {}) {
  o.tlsCACert = svc.caPem();
  auto c = HttpClient::create(std::move(o));
  if (!c) ADD_FAILURE() << c.error().text();
  return c ? *c : nullptr;
}

Answer faulty(Fault fault, std::string body, uint64_t inflatedBytes = 0) {
  Answer a{200, std::move(body)};
  a.fault = fault;
  a.inflatedBytes = inflatedBytes;
  return a;
}

std::string header(const HttpResponse& r, std::string_view name) {
  for (const HttpHeader& h : r.headers)
    if (h.name == name) return h.value;
  return "";
}

TEST(ResponseLimit, StopsPlainChunkedAndCompressedBodiesOnceTheyPassIt) {
  auto svc = startService();
  ASSERT_TRUE(svc);
  struct Case {
    const char* name;
    Answer answer;
    const char* contentEncoding;
  };
  const Case cases[] = {
      // A type the service does not compress on its own.
      {"plain, with its length announced", Answer{200, std::string(10 * 1024 * 1024, 'x'), {{"Content-Type", "application/octet-stream"}}}, ""},
      {"chunked without end", faulty(Fault::EndlessBody, "{\"rows\":["), ""},
      {"gzip", faulty(Fault::Gzip, std::string(100'000, '7')), "gzip"},
      // 64 MiB inflated from about 64 KiB: read whole, it would take the test's memory with it.
      {"gzip bomb", faulty(Fault::GzipBomb, "", uint64_t{64} << 20), "gzip"},
  };
  auto client = makeClient(*svc, {.responseLimit = kLimit});
  ASSERT_TRUE(client);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    svc->enqueue(Endpoint::Results, c.answer);
    auto r = client->send({.method = "POST", .url = svc->url() + kResultsPath});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(header(*r, "Content-Encoding"), c.contentEncoding);
    ASSERT_TRUE(r->bodyError);
    EXPECT_TRUE(r->bodyTooLarge);
    EXPECT_EQ(r->bodyError->text(), "error: http: response body too large, response limit is set to: 4096");
    EXPECT_LE(r->body.size(), static_cast<size_t>(kLimit));
    // The announced 10 MiB must not be reserved ahead of the limit.
    EXPECT_LT(r->body.capacity(), size_t{64} << 10);
  }
  // The service carries on: the aborted transfers left nothing behind.
  svc->enqueue(Endpoint::Results, Answer{200, "after"});
  auto after = client->send({.method = "POST", .url = svc->url() + kResultsPath});
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(after->body, "after");
}

// A body is received once: into a buffer of its announced length and the parser's padding, even
// past the size a Content-Length alone used to be trusted with (64 MiB), never grown and copied.
TEST(ResponseBody, ArrivesInOneBufferSizedFromContentLengthWithRoomForPadding) {
  auto svc = startService(/*plainHttp=*/true);
  ASSERT_TRUE(svc);
  auto client = makeClient(*svc);
  ASSERT_TRUE(client);
  const size_t size = (size_t{80} << 20) + 123;
  svc->enqueue(Endpoint::Results, Answer{200, std::string(size, 'b'), {{"Content-Type", "application/octet-stream"}}});
  auto r = client->send({.method = "POST", .url = svc->url() + kResultsPath});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_FALSE(r->bodyError);
  ASSERT_EQ(r->body.size(), size);
  EXPECT_GE(r->body.capacity(), size + 64);
  EXPECT_LT(r->body.capacity(), size + (size_t{4} << 20));  // whole huge pages at most, not a doubling
}

// A body of unknown length (chunked, or compressed) is not copied as it grows: past its first huge
// page it gets room up to the limit at once, where addresses are plentiful, and still arrives
// whole, with room for the parser's padding.
TEST(ResponseBody, OfUnknownLengthGrowsOnceToTheLimitWhereAddressesArePlentiful) {
  auto svc = startService(/*plainHttp=*/true);
  ASSERT_TRUE(svc);
  constexpr int64_t kRoomyLimit = int64_t{256} << 20;
  auto client = makeClient(*svc, {.responseLimit = kRoomyLimit});
  ASSERT_TRUE(client);
  const std::string big = test::variedText((size_t{40} << 20) + 77);
  Answer chunked{200, big, {{"Content-Type", "application/octet-stream"}}};
  chunked.chunked = true;
  for (Answer answer : {chunked, faulty(Fault::Gzip, big)}) {
    SCOPED_TRACE(answer.chunked ? "chunked" : "gzip");
    svc->enqueue(Endpoint::Results, answer);
    auto r = client->send({.method = "POST", .url = svc->url() + kResultsPath});
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_FALSE(r->bodyError) << r->bodyError->text();
    EXPECT_EQ(r->body, big);
    if (sizeof(void*) >= 8) {
      EXPECT_EQ(r->body.capacity(), static_cast<size_t>(kRoomyLimit));
    } else {
      EXPECT_GE(r->body.capacity(), big.size());
    }
  }
}

TEST(ResponseLimit, TakesABodyOfExactlyTheLimitWhole) {
  auto svc = startService();
  ASSERT_TRUE(svc);
  auto client = makeClient(*svc, {.responseLimit = kLimit});
  ASSERT_TRUE(client);
  const std::string exact(kLimit, 'a');
  for (Answer answer : {Answer{200, exact}, faulty(Fault::Gzip, exact), faulty(Fault::GzipBomb, "", kLimit)}) {
    SCOPED_TRACE(tools::faultName(answer.fault));
    svc->enqueue(Endpoint::Results, answer);
    auto r = client->send({.method = "POST", .url = svc->url() + kResultsPath});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_FALSE(r->bodyError) << r->bodyError->text();
    EXPECT_EQ(r->body, answer.fault == Fault::GzipBomb ? std::string(kLimit, '\0') : exact);
  }
}

TEST(ResponseLimit, ComesFromTheOptionsThenTheEnvironmentThenTheDefault) {
  struct Case {
    const char* name;
    int64_t option;
    const char* env;  // nullptr: unset
    int64_t limit;
  };
  const Case cases[] = {
      {"option wins", 777, "12345", 777},
      {"environment", 0, "12345", 12345},
      {"environment not a number", 0, "12k", kDefaultResponseLimit},
      {"environment zero", 0, "0", kDefaultResponseLimit},
      {"environment negative", -1, "-5", kDefaultResponseLimit},
      {"nothing set", 0, nullptr, kDefaultResponseLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.env) {
      ::setenv(kResponseLimitEnv, c.env, 1);
    } else {
      ::unsetenv(kResponseLimitEnv);
    }
    auto client = HttpClient::create({.responseLimit = c.option});
    ::unsetenv(kResponseLimitEnv);
    ASSERT_TRUE(client) << client.error().text();
    EXPECT_EQ((*client)->responseLimit(), c.limit);
  }
  EXPECT_EQ(kDefaultResponseLimit, sizeof(void*) == 4 ? int64_t{256} << 20 : int64_t{1} << 30);

  // Grafana's configuration, as the settings reader passes it on.
  const std::map<std::string, std::string> config = {{"GF_RESPONSE_LIMIT", "100000"}};
  const std::map<std::string, std::string> badConfig = {{"GF_RESPONSE_LIMIT", "lots"}};
  auto fromConfig = httpClientOptionsFromSettings({.grafanaConfig = &config});
  auto fromBadConfig = httpClientOptionsFromSettings({.grafanaConfig = &badConfig});
  ASSERT_TRUE(fromConfig && fromBadConfig);
  EXPECT_EQ(fromConfig->responseLimit, 100000);
  EXPECT_EQ(fromBadConfig->responseLimit, 0);
}

TEST(ResponseLimit, WarnsOncePerClient) {
  auto svc = startService();
  ASSERT_TRUE(svc);
  test::CapturedLog log;
  auto client = makeClient(*svc, {.responseLimit = 10, .log = log.logger()});
  ASSERT_TRUE(client);
  for (int i = 0; i < 2; ++i) {
    svc->enqueue(Endpoint::Results, Answer{200, "a body of more than ten bytes"});
    auto r = client->send({.method = "POST", .url = svc->url() + kResultsPath});
    ASSERT_TRUE(r && r->bodyTooLarge);
  }
  const auto messages = log.messages();
  ASSERT_EQ(messages.size(), 1u) << log.all();
  EXPECT_EQ(messages[0], "Response body exceeded the response limit; further ones are not logged");
  EXPECT_NE(log.all().find(R"("limit":10)"), std::string::npos) << log.all();
  EXPECT_EQ(log.all().find("more than ten"), std::string::npos) << "the body must not be logged";
}

// A body that ends early is never taken for a whole one, over TLS or not.
TEST(BodyFaults, ReportsABodyCutShortAsGoDoes) {
  for (bool plainHttp : {false, true}) {
    SCOPED_TRACE(plainHttp ? "plain HTTP" : "HTTPS");
    auto svc = startService(plainHttp);
    ASSERT_TRUE(svc);
    auto client = makeClient(*svc);
    ASSERT_TRUE(client);
    const std::string body = R"({"queryId":"q1","state":"COMPLETE"})";
    const std::string resetText = "read tcp 127.0.0.1:" + std::to_string(svc->port()) + ": read: connection reset by peer";
    struct Case {
      Fault fault;
      std::string text;
      std::string arrived;
    };
    const Case cases[] = {
        {Fault::ShortBody, "unexpected EOF", body.substr(0, body.size() / 2)},
        {Fault::CloseAfterHeaders, "unexpected EOF", ""},
        {Fault::ResetMidBody, resetText, body.substr(0, body.size() / 2)},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(tools::faultName(c.fault));
      svc->enqueue(Endpoint::Status, faulty(c.fault, body));
      auto r = client->send({.method = "GET", .url = svc->url() + "/api/storagedataaccess/v2/query/q1"});
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->status, 200);
      ASSERT_TRUE(r->bodyError) << "taken as whole: " << r->body;
      EXPECT_FALSE(r->bodyTooLarge);
      EXPECT_EQ(r->bodyError->text(), c.text);
      EXPECT_EQ(r->body, c.arrived);
    }
  }
}

// A body that inflates far more than real answers do is a bomb, refused long before the limit;
// and bodies stop where the process's memory budget has no room for them.
TEST(ResponseBody, BombsAndBodiesPastTheMemoryBudgetAreCutOffEarly) {
  auto svc = startService(/*plainHttp=*/true);
  ASSERT_TRUE(svc);
  auto client = makeClient(*svc, {.responseLimit = int64_t{1} << 30});
  ASSERT_TRUE(client);
  Answer bomb = faulty(Fault::GzipBomb, "");
  bomb.inflatedBytes = uint64_t{512} << 20;
  svc->enqueue(Endpoint::Results, bomb);
  auto r = client->send({.method = "POST", .url = svc->url() + kResultsPath});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(r->bodyError);
  EXPECT_EQ(r->bodyError->text(),
            "the query service's answer inflates more than 100 times its compressed size; refused as a decompression bomb");
  EXPECT_LT(r->body.size(), size_t{4} << 20);

  common::memory::processBudget().configure(size_t{16} << 20, std::chrono::milliseconds(0));
  Answer large{200, test::variedText(size_t{40} << 20), {{"Content-Type", "application/octet-stream"}}};
  large.chunked = true;
  svc->enqueue(Endpoint::Results, large);
  r = client->send({.method = "POST", .url = svc->url() + kResultsPath});
  common::memory::processBudget().configure(0, std::chrono::milliseconds(0));
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(r->bodyError);
  EXPECT_EQ(r->bodyError->text(), common::memory::budgetExceededText(size_t{16} << 20));
  EXPECT_LE(r->body.size(), size_t{16} << 20);
  EXPECT_EQ(common::memory::processBudget().used(), 0u) << "the body's charge goes with the exchange";
}

}  // namespace
}  // namespace sdk
