#pragma once
// A query service client wired to the stand-in service over HTTPS on loopback, with a fake clock
// for every wait and a captured debug log. start() replaces service, client and clock.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "plugin/client/client.h"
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
    client = std::make_unique<Client>(Client{*http, std::string(kQueryEndpoint), sdk::Logger([this](std::string_view line) {
                                               std::lock_guard lock(logMu);
                                               logLines.emplace_back(line);
                                             }),
                                             clock->sleeper()});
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

  // The "@message" of every log line, in order.
  std::vector<std::string> messages() const {
    std::lock_guard lock(logMu);
    std::vector<std::string> out;
    for (const std::string& line : logLines) {
      const std::string open = "\"@message\":\"";
      const size_t start = line.find(open) + open.size();
      const size_t end = line.find("\",\"@timestamp\"", start);
      out.push_back(line.substr(start, end - start));
    }
    return out;
  }

  std::string allLogged() const {
    std::lock_guard lock(logMu);
    std::string all;
    for (const std::string& l : logLines) all += l;
    return all;
  }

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

  std::unique_ptr<tools::QueryService> service;
  std::unique_ptr<test::FakeSleeper> clock;  // fresh for each start()
  std::unique_ptr<Client> client;
  DatasourceSettings settings;
  mutable std::mutex logMu;
  std::vector<std::string> logLines;
  std::vector<Mark> waitMarks;
};

}  // namespace plugin::test_client
