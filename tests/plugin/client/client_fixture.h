#pragma once
// A query service client wired to the stand-in service over HTTPS on loopback, with a fake clock
// for every wait and a captured debug log. start() replaces service, client and clock.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "plugin/client/client.h"
#include "support/captured_log.h"
#include "support/fake_sleeper.h"
#include "tools/query_service/service.h"

namespace plugin::test_client {

using namespace std::chrono_literals;
using tools::Answer;
using tools::Endpoint;

inline constexpr const char* kSubmitPath = "/api/storagedataaccess/v2/query";

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }

  void start(tools::ServiceOptions options) {
    auto svc = tools::QueryService::start(std::move(options));
    ASSERT_TRUE(svc) << svc.error().text();
    service = std::move(*svc);
    clock = std::make_unique<test::FakeSleeper>();
    waitMarks.clear();
    sdk::HttpClientOptions o;
    o.tlsCACert = service->caPem();
    auto http = sdk::HttpClient::create(o);
    ASSERT_TRUE(http) << http.error().text();
    client = std::make_unique<Client>(Client{*http, std::string(kQueryEndpoint), log.logger(), clock->sleeper()});
    settings.Host = service->url();
    settings.PluginTimeout = 300s;
    settings.QueryTimeout = 30s;
  }

  // "ok", or the error's text.
  template <class T>
  static std::string textOf(const common::Result<T>& r) {
    return r ? std::string("ok") : r.error().text();
  }
  // A wanted text ending in ": " is a prefix: the JSON reader's own wording follows it.
  static void expectText(const std::string& got, const std::string& want) {
    if (want.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(want) && got.size() > want.size()) << got;
    } else {
      EXPECT_EQ(got, want);
    }
  }

  void enqueue(Endpoint e, int status, std::string body, tools::HeaderList headers = {}) {
    service->enqueue(e, Answer{status, std::move(body), std::move(headers), {}});
  }

  std::vector<std::string> messages() const { return log.messages(); }
  std::string allLogged() const { return log.all(); }

  // The fake time at which each request reached the service, in order of arrival.
  std::vector<std::chrono::seconds> requestTimes() {
    const size_t total = service->requests().size();
    std::vector<std::chrono::seconds> times;
    std::chrono::seconds t{0};
    for (const auto& [before, wait, seen] : waitMarks) {
      while (times.size() < seen) times.push_back(before);
      t = before + (wait > 0s ? wait : 0s);
    }
    while (times.size() < total) times.push_back(t);
    return times;
  }

  // Records, at each wait, how many requests the service had seen before it.
  void markWaits() {
    clock->setObserver([this](std::chrono::seconds now, std::chrono::seconds wait) {
      waitMarks.push_back({now, wait, service->requests().size()});
    });
  }

  struct Mark {
    std::chrono::seconds before;
    std::chrono::seconds wait;
    size_t seen;
  };

  test::CapturedLog log;  // first: outlives the client whose logger writes to it
  std::unique_ptr<tools::QueryService> service;
  std::unique_ptr<test::FakeSleeper> clock;  // fresh for each start()
  std::unique_ptr<Client> client;
  DatasourceSettings settings;
  std::vector<Mark> waitMarks;
};

}  // namespace plugin::test_client
