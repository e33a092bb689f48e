// Exchanges that nobody waits for any more: a stop request ends them at once, before, while waiting
// for the answer, and in the middle of a body, and the client goes on serving the next one.

#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <thread>

#include "sdk/http/http_client.h"
#include "support/socket_servers.h"
#include "tools/query_service/service.h"

namespace sdk {
namespace {

using namespace std::chrono_literals;
using tools::Answer;
using tools::Endpoint;

constexpr const char* kStatusPath = "/api/storagedataaccess/v2/query/q1";

// Stops `source` once `seen` says the request has reached the server.
std::jthread stopWhen(std::stop_source source, std::function<bool()> seen) {
  return std::jthread([source, seen = std::move(seen)](std::stop_token done) mutable {
    while (!done.stop_requested() && !seen()) std::this_thread::sleep_for(1ms);
    source.request_stop();
  });
}

class Cancel : public ::testing::Test {
 protected:
  void SetUp() override {
    auto svc = tools::QueryService::start({});
    ASSERT_TRUE(svc) << svc.error().text();
    service = std::move(*svc);
    HttpClientOptions o;
    o.tlsCACert = service->caPem();
    o.timeout = 60s;  // far beyond any wait of these tests: only the cancel can end them early
    auto c = HttpClient::create(std::move(o));
    ASSERT_TRUE(c) << c.error().text();
    client = *c;
  }

  HttpRequest statusRequest(std::stop_token cancel) const {
    HttpRequest r;
    r.url = service->url() + kStatusPath;
    r.cancel = std::move(cancel);
    return r;
  }

  std::unique_ptr<tools::QueryService> service;
  std::shared_ptr<const HttpClient> client;
};

TEST_F(Cancel, AStoppedTokenFailsTheSendBeforeAnyByteIsSent) {
  std::stop_source source;
  source.request_stop();
  auto r = client->send(statusRequest(source.get_token()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Get \"" + service->url() + kStatusPath + "\": context canceled");
  EXPECT_TRUE(service->requests().empty());
}

TEST_F(Cancel, AStopEndsTheWaitForTheAnswerAndThenTheBodyMidway) {
  struct Case {
    const char* name;
    Answer answer;
  };
  Answer endless{200, R"({"columns":[],"rows":[)"};
  endless.fault = tools::Fault::EndlessBody;
  const Case cases[] = {
      {"answer held back for a minute", Answer{200, "{}", {}, 60s}},
      {"body that never ends", endless},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service->enqueue(Endpoint::Status, c.answer);
    const size_t before = service->requests().size();
    std::stop_source source;
    const auto started = std::chrono::steady_clock::now();
    {
      auto stopper = stopWhen(source, [&] { return service->requests().size() > before; });
      auto r = client->send(statusRequest(source.get_token()));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), "Get \"" + service->url() + kStatusPath + "\": context canceled");
    }
    // Not a speed figure: the client's own timeout is a minute, and only the stop ends it sooner.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  }
  // The client is no worse for it.
  service->enqueue(Endpoint::Status, Answer{200, "{}"});
  auto next = client->send(statusRequest({}));
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(next->status, 200);
}

TEST_F(Cancel, ARequestOwnTimeoutBoundsItBelowTheClients) {
  test::SilentServer silent;
  HttpRequest r;
  r.url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/x";
  r.timeout = 200ms;
  auto sent = client->send(r);
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().text().find("Timeout exceeded while awaiting headers"), std::string::npos) << sent.error().text();
}

}  // namespace
}  // namespace sdk
