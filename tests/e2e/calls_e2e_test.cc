// Calls that Grafana gives up on, and many calls at once, met through the plugin binary: a
// cancelled or expired call ends at once and its query is cancelled on the service, a stopping
// plugin cancels what runs and still exits in time, a burst of calls is answered in full by a
// bounded number of threads that go away again, and memory does not grow with the calls served.
// The figures each test prints (threads, requests, times, memory) are what the closing notes of
// this work quote; the assertions hold the bounds.

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e_fixture.h"
#include "support/emulator.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using tools::Answer;
using tools::Endpoint;
using Clock = std::chrono::steady_clock;

// The plugin's threads: at most 64 workers for data calls and 16 for the others, beside what gRPC
// keeps for itself (a pool sized by the cores, whatever the load), the queue keepers and libcurl's
// resolver threads. The calls here have one small query each and so never ask for the helpers of
// the worker pool (as many as the data-call slots), which a request's further queries and a large
// body's parse and fill use.
long threadBound() { return 64 + 16 + 4 * static_cast<long>(std::thread::hardware_concurrency()) + 16; }

std::string tableQuery(const std::string& text) { return R"({"queryText":")" + text + R"(","resultFormat":"table"})"; }

// A field of /proc/PID/status in its unit (kB for memory), or -1.
long procStatus(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// The plugin's call workers now.
long workerThreads(pid_t pid) {
  long n = 0;
  std::error_code ignored;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "call-worker") ++n;
  }
  return n;
}

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Samples the plugin's thread count in the background; the most seen so far.
class ThreadSampler {
 public:
  explicit ThreadSampler(pid_t pid)
      : thread_([this, pid](std::stop_token stop) {
          while (!stop.stop_requested()) {
            const long n = procStatus(pid, "Threads");
            long seen = most_.load();
            while (n > seen && !most_.compare_exchange_weak(seen, n)) {
            }
            std::this_thread::sleep_for(10ms);
          }
        }) {}
  long most() const { return most_.load(); }

 private:
  std::atomic<long> most_{0};
  std::jthread thread_;
};

class Calls : public EndToEnd {
 protected:
  // A service of this test's own, with the suite's credentials: `runningPolls` status requests
  // answer RUNNING before a query is COMPLETE; `adjust` may change further options.
  void startService(int runningPolls, const std::function<void(tools::ServiceOptions&)>& adjust = {}) {
    tools::ServiceOptions o = suiteServiceOptions();
    o.runningPolls = runningPolls;
    if (adjust) adjust(o);
    auto started = tools::QueryService::start(std::move(o));
    ASSERT_TRUE(started) << started.error().text();
    own_ = std::move(*started);
    base_ = ownContext();
  }
  tools::QueryService& svc() { return *own_; }
  // Not thread-safe (it notes the secrets to look for in the log): call it before the calls start.
  sdk::PluginContext ownContext(const std::string& extraJsonData = "") {
    return context(extraJsonData, {{"tlsCACert", own_->caPem()}}, own_->url());
  }
  // The plugin context of the test's service, made once; safe to read from the calls' threads.
  const sdk::PluginContext& base() const { return base_; }
  size_t count(Endpoint e) const { return own_->requests(e).size(); }
  // Submits, the connection test's among them ("events | take 1" is one to the service).
  size_t submits() const { return count(Endpoint::Submit) + count(Endpoint::Test); }
  sdk::QueryDataRequest request(const std::string& kql, const std::string& refId = "A") {
    sdk::QueryDataRequest r{base_, {}, {}};
    r.queries.push_back(dataQuery(refId, tableQuery(kql)));
    return r;
  }
  // Under an emulator (or the empty root's wrapper) the process the launcher knows is not the
  // plugin alone, and everything runs many times slower: the loads are smaller there.
  static bool emulated() { return !test::emulatorWords().empty(); }
  bool threadsCounted() const { return !emulated(); }
  long threads() const { return procStatus(plugin().pid(), "Threads"); }
  long workers() const { return workerThreads(plugin().pid()); }

  // Starts `queries` queries that poll until they are cancelled, stops the plugin once each has
  // polled, and checks that it exits in time (within Grafana's 2 s, with status 0), every call cut
  // off and every query cancelled on the service.
  void stopWithQueriesPolling(size_t queries, const std::string& what) {
    std::vector<std::jthread> calls;
    std::atomic<size_t> answered{0};
    for (size_t i = 0; i < queries; ++i) {
      calls.emplace_back([&, i] {
        auto r = plugin().queryData(request("events | take " + std::to_string(i + 1)));
        if (!r) ++answered;  // cut off by the stop, one way or another
      });
    }
    ASSERT_TRUE(eventually([&] { return count(Endpoint::Status) >= queries; })) << count(Endpoint::Status);
    const auto stopping = Clock::now();
    stopAndReadLog();
    const double tookToExit = secondsSince(stopping);
    calls.clear();
    EXPECT_EQ(answered.load(), queries);
    EXPECT_EQ(count(Endpoint::Cancel), queries);
    std::cout << "[figures] " << what << " with " << queries << " queries polling: exited after " << tookToExit
              << " s, cancel requests " << count(Endpoint::Cancel) << "\n";
  }

  // The plugin's log lines so far that contain `word`, for failure messages.
  std::string logLinesWith(const std::string& word) {
    std::ifstream in(testDir() / "plugin.log");
    std::string out;
    for (std::string line; std::getline(in, line);)
      if (line.find(word) != std::string::npos) out += line + "\n";
    return out;
  }

  void TearDown() override {
    EndToEnd::TearDown();
    own_.reset();
  }

 private:
  std::unique_ptr<tools::QueryService> own_;
  sdk::PluginContext base_;
};

TEST_F(Calls, ACallGivenUpOnEndsAtOnceAndItsQueryIsCancelledOnTheService) {
  ASSERT_NO_FATAL_FAILURE(startService(1000));
  struct Case {
    const char* name;
    bool byDeadline;
    const char* code;
  };
  const Case cases[] = {{"cancelled by the caller", false, "code = Canceled"},
                        {"deadline passed", true, "code = DeadlineExceeded"}};
  size_t cancels = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t polls = count(Endpoint::Status);
    std::stop_source source;
    tools::CallControl control;
    if (c.byDeadline) {
      control.timeout = 1500ms;  // after the first poll, before the second
    } else {
      control.cancel = source.get_token();
    }
    Clock::time_point gaveUp{};
    std::jthread canceller([&] {
      if (c.byDeadline) return;
      ASSERT_TRUE(eventually([&] { return count(Endpoint::Status) > polls; }));
      gaveUp = Clock::now();
      source.request_stop();
    });
    const auto started = Clock::now();
    auto r = plugin().queryData(request("events | take 5"), control);
    const auto ended = Clock::now();
    canceller.join();
    if (c.byDeadline) gaveUp = started + 1500ms;
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find(c.code), std::string::npos) << r.error().text();

    ASSERT_TRUE(eventually([&] { return count(Endpoint::Cancel) == cancels + 1; })) << count(Endpoint::Cancel);
    const double toCancelRequest = secondsSince(gaveUp);
    ++cancels;
    const size_t pollsAtCancel = count(Endpoint::Status);
    // The query is over for the plugin: a call after it finds no poll of it has followed.
    auto health = plugin().checkHealth({ownContext(), {}});
    ASSERT_TRUE(health) << health.error().text();
    EXPECT_EQ(count(Endpoint::Status), pollsAtCancel);
    // The caller gave up right after the first poll; the deadline comes between the first and the
    // second, unless a slow machine (an emulator) has not polled by then.
    EXPECT_LE(pollsAtCancel - polls, 1u);
    if (!c.byDeadline) {
      EXPECT_EQ(pollsAtCancel - polls, 1u);
    }
    EXPECT_EQ(count(Endpoint::Cancel), cancels);
    std::cout << "[figures] " << c.name << ": call ended "
              << std::chrono::duration<double>(ended - gaveUp).count() << " s after it was given up, the cancel "
              << "request reached the service within " << toCancelRequest << " s; status requests after it: "
              << count(Endpoint::Status) - pollsAtCancel << "\n";
  }
}

TEST_F(Calls, AGivenUpCallFreesItsWorkerWithoutWaitingForItsCancelRequest) {
  // The service's access log: a line once each request is answered.
  struct Lines {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  auto answered = std::make_shared<Lines>();
  ASSERT_NO_FATAL_FAILURE(startService(1000, [answered](tools::ServiceOptions& o) {
    o.accessLog = [answered](std::string_view line) {
      std::lock_guard lock(answered->mu);
      answered->lines.emplace_back(line);
    };
  }));
  ASSERT_NO_FATAL_FAILURE(restartPlugin({"GF_PLUGIN_MAX_CONCURRENT_CALLS=1"}));  // one worker
  // The service takes its time over the first cancel request: less than the request's own 2 s, so
  // that a call waiting for it would see its answer (more under an emulator, where all is slower).
  svc().enqueue(Endpoint::Cancel, Answer{200, tools::statusBody("q", "CANCELLED"), {}, emulated() ? 5000ms : 1500ms});
  auto giveUp = [&](const std::string& kql) {
    const size_t polls = count(Endpoint::Status);
    std::stop_source source;
    tools::CallControl control;
    control.cancel = source.get_token();
    std::jthread canceller([&] {
      // Given up once the query has been polled: the plugin knows its ID, and cancels it.
      if (eventually([&] { return count(Endpoint::Status) > polls; })) source.request_stop();
    });
    EXPECT_FALSE(plugin().queryData(request(kql), control));
  };
  giveUp("events | take 5");
  giveUp("events | take 6");  // needs the worker the first call had
  ASSERT_TRUE(eventually([&] { return count(Endpoint::Cancel) == 2; }));
  std::vector<std::string> lines;
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(answered->mu);
    lines = answered->lines;
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("/cancel ") != std::string::npos; }) == 2;
  }));
  // The second call's submit was answered before the first call's cancel request.
  const auto secondSubmit = std::find_if(lines.begin(), lines.end(), [n = 0](const std::string& l) mutable {
    return l.ends_with("/query 200") && ++n == 2;
  });
  const auto firstCancel = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("/cancel ") != std::string::npos;
  });
  EXPECT_LT(secondSubmit - lines.begin(), firstCancel - lines.begin());
}

TEST_F(Calls, StoppingCancelsRunningQueriesOnTheServiceAndStillExitsInTime) {
  ASSERT_NO_FATAL_FAILURE(startService(1000));
  stopWithQueriesPolling(6, "stop");
}

TEST_F(Calls, AStopDuringARefreshStormCancelsEveryQueryOnTheServiceInTime) {
  // As many queries polling as there are call workers, against a service that keeps connections
  // open as the real one does: their cancel requests go out on the connections the polls left.
  ASSERT_NO_FATAL_FAILURE(startService(1000, [](tools::ServiceOptions& o) { o.keepAlive = true; }));
  // One data source may take every worker here (it holds half of them by default).
  ASSERT_NO_FATAL_FAILURE(restartPlugin({"GF_PLUGIN_INSTANCE_SLOT_PERCENT=100"}));
  stopWithQueriesPolling(emulated() ? 16 : 64, "stop during a storm");
}

TEST_F(Calls, FiveHundredCallsAtOnceAreAllAnsweredByABoundedNumberOfThreads) {
  ASSERT_NO_FATAL_FAILURE(startService(0));
  const long idle = threads();
  ThreadSampler sampler(plugin().pid());
  const int kCalls = emulated() ? 100 : 500;
  std::atomic<int> good{0};
  std::mutex mu;
  std::vector<std::string> failures;
  const auto started = Clock::now();
  {
    std::vector<std::jthread> calls;
    calls.reserve(kCalls);
    for (int i = 0; i < kCalls; ++i) {
      calls.emplace_back([&, i] {
        auto r = plugin().queryData(request("events | take " + std::to_string(1 + i % 5)));
        std::string problem;
        if (!r) {
          problem = r.error().text();
        } else if (const auto& a = r->responses.at("A"); !a.error.empty() || a.frames.size() != 1 ||
                                                          a.frames[0].rows() != static_cast<size_t>(1 + i % 5)) {
          problem = "wrong answer: " + a.error;
        }
        if (problem.empty()) {
          ++good;
        } else {
          std::lock_guard lock(mu);
          failures.push_back(problem);
        }
      });
    }
  }
  const double took = secondsSince(started);
  EXPECT_EQ(good.load(), kCalls) << (failures.empty() ? "" : failures.front());
  EXPECT_EQ(submits(), static_cast<size_t>(kCalls));
  const auto ended = Clock::now();
  const bool backToIdle = eventually([&] { return workers() == 0; });
  std::cout << "[figures] " << kCalls << " calls at once: all answered in " << took << " s; plugin threads idle "
            << idle << ", at most " << sampler.most() << ", call workers gone " << secondsSince(ended)
            << " s after the last answer, " << threads() << " threads then\n";
  if (!threadsCounted()) GTEST_SKIP() << "the plugin runs under " << test::emulatorCommandPrefix();
  EXPECT_LE(sampler.most(), threadBound());
  EXPECT_TRUE(backToIdle) << workers();
}

TEST_F(Calls, QueriesAtOnceReuseTheConnectionsTheirExchangesLeft) {
  // Three refreshes of sixteen panels; each query a submit, one status poll and its results.
  constexpr int kQueries = 16, kRounds = 3, kRequestsEach = 3;
  ASSERT_NO_FATAL_FAILURE(startService(0, [](tools::ServiceOptions& o) { o.keepAlive = true; }));
  std::atomic<int> good{0};
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::jthread> calls;
    for (int i = 0; i < kQueries; ++i) {
      calls.emplace_back([&, n = round * kQueries + i + 1] {
        // Texts of their own, so that no query joins another's run or meets a kept answer.
        auto r = plugin().queryData(request("events | take " + std::to_string(n)));
        if (r && r->responses.at("A").error.empty()) ++good;
      });
    }
  }
  EXPECT_EQ(good.load(), kQueries * kRounds);
  const size_t requests = svc().requests().size();
  EXPECT_EQ(requests, static_cast<size_t>(kQueries * kRounds * kRequestsEach));
  // No more exchanges run at once than queries, and each leaves its connection for the next.
  EXPECT_LE(svc().connections(), static_cast<size_t>(kQueries));
  std::cout << "[figures] " << kRounds << " x " << kQueries << " queries at once: " << requests << " requests on "
            << svc().connections() << " connections\n";
}

TEST_F(Calls, ARefreshStormLeavesNothingRunningOnceTheDashboardCloses) {
  // Queries take three polls (6 s) and the panels refresh faster, so every refresh cancels the
  // panels' previous calls, as Grafana does.
  ASSERT_NO_FATAL_FAILURE(startService(3));
  const long idle = threads();
  ThreadSampler sampler(plugin().pid());
  const int kPanels = emulated() ? 10 : 30;
  const int kRefreshes = emulated() ? 3 : 6;
  std::vector<std::stop_source> open(kPanels);
  std::vector<std::jthread> calls;
  auto refresh = [&] {
    for (int p = 0; p < kPanels; ++p) {
      open[p].request_stop();
      open[p] = std::stop_source();
      calls.emplace_back([this, token = open[p].get_token(), p] {
        (void)plugin().queryData(request("events | take " + std::to_string(2 + p % 7), "P" + std::to_string(p)),
                                 {.cancel = token});
      });
    }
  };
  const auto started = Clock::now();
  for (int round = 0; round < kRefreshes; ++round) {
    refresh();
    // Each round once every panel's query has polled once: a refresh every second or so.
    const size_t want = static_cast<size_t>(kPanels) * (round + 1);
    ASSERT_TRUE(eventually([&] { return count(Endpoint::Status) >= want; })) << count(Endpoint::Status);
  }
  for (std::stop_source& s : open) s.request_stop();  // the dashboard is closed
  calls.clear();
  const auto closed = Clock::now();
  const size_t submits = count(Endpoint::Submit);
  // Every query the storm started is cancelled on the service, and then nothing more arrives.
  EXPECT_TRUE(eventually([&] { return count(Endpoint::Cancel) == submits; }))
      << count(Endpoint::Cancel) << " of " << submits << "; the plugin's log says:\n" << logLinesWith("cancel");
  const size_t requestsAtRest = svc().requests().size();
  const bool backToIdle = eventually([&] { return workers() == 0; });
  EXPECT_EQ(svc().requests().size(), requestsAtRest);
  EXPECT_EQ(count(Endpoint::Results), 0u);
  std::cout << "[figures] storm of " << kPanels << " panels x " << kRefreshes << " refreshes in "
            << std::chrono::duration<double>(closed - started).count() << " s: " << submits << " queries, "
            << count(Endpoint::Cancel) << " cancelled on the service, " << svc().requests().size()
            << " requests in all; threads idle " << idle << ", at most " << sampler.most()
            << ", call workers gone " << secondsSince(closed) << " s after the close, " << threads()
            << " threads then\n";
  if (!threadsCounted()) GTEST_SKIP() << "the plugin runs under " << test::emulatorCommandPrefix();
  EXPECT_LE(sampler.most(), threadBound());
  EXPECT_TRUE(backToIdle) << workers();
}

TEST_F(Calls, ServiceFaultsAmidGoodQueriesFailOnlyTheirOwnCalls) {
  ASSERT_NO_FATAL_FAILURE(startService(0));
  // A stranger's certificate: the data source that trusts only it cannot talk to the service.
  auto stranger = tools::QueryService::start({});
  ASSERT_TRUE(stranger) << stranger.error().text();
  const std::string settings = R"("queryTimeout":"2s","pluginTimeout":"1s")";
  Answer reset{200, R"({"columns":[{"name":"n","type":"long"}],"rows":[[1],[2]]})"};
  reset.fault = tools::Fault::ResetMidBody;
  Answer closed = reset;
  closed.fault = tools::Fault::CloseAfterHeaders;
  svc().enqueue(Endpoint::Results, reset);
  svc().enqueue(Endpoint::Results, closed);
  svc().enqueue(Endpoint::Results, Answer{200, "{}", {}, 5s});  // stalls past the query timeout
  // A service restarted between the submit and the poll knows the query no more.
  svc().enqueue(Endpoint::Status, Answer{404, tools::errorBody("QUERY_NOT_FOUND", "no such query")});
  // A storm of rate limits on polls that have no budget left to wait them out (the plugin
  // timeout is one second): each fails its own query at once.
  for (int i = 0; i < 3; ++i) svc().enqueue(Endpoint::Status, Answer{429, ""});
  struct Wanted {
    std::string phrase;
    long times;
  };
  const std::vector<Wanted> wantedFailures = {
      {"connection reset by peer", 1},
      {"unexpected EOF", 1},
      {"kelvora suite database unavailable", 1},
      {"QUERY_NOT_FOUND", 1},
      {"error in getting query status: backoff limit exceeded: 1s with response status \"429\"", 3},
      {"certificate signed by unknown authority", 1}};

  const sdk::PluginContext limited = ownContext(settings);
  sdk::PluginContext untrusting = context(settings, {{"tlsCACert", (*stranger)->caPem()}}, svc().url());
  untrusting.dataSourceInstanceSettings->id = 8;
  constexpr int kGood = 24;
  std::mutex mu;
  std::vector<std::string> failures;
  int good = 0;
  {
    std::vector<std::jthread> calls;
    for (int i = 0; i < kGood + 7; ++i) {
      calls.emplace_back([&, i] {
        sdk::QueryDataRequest r{limited, {}, {}};
        r.queries.push_back(dataQuery("A", tableQuery("alerts | take " + std::to_string(2 + i % 3))));
        auto answer = plugin().queryData(r);
        std::lock_guard lock(mu);
        if (!answer) {
          failures.push_back("call failed: " + answer.error().text());
        } else if (const sdk::DataResponse& a = answer->responses.at("A"); !a.error.empty()) {
          failures.push_back(a.error);
        } else if (a.frames.size() == 1 && a.frames[0].rows() == static_cast<size_t>(2 + i % 3)) {
          ++good;
        } else {
          failures.push_back("wrong rows");
        }
      });
    }
    calls.emplace_back([&] {
      sdk::QueryDataRequest r{untrusting, {}, {}};
      r.queries.push_back(dataQuery("A", tableQuery("alerts | take 2")));
      auto answer = plugin().queryData(r);
      std::lock_guard lock(mu);
      failures.push_back(answer ? answer->responses.at("A").error : "call failed: " + answer.error().text());
    });
  }
  EXPECT_EQ(good, kGood);
  EXPECT_EQ(failures.size(), 8u);
  for (const Wanted& wanted : wantedFailures) {
    const auto n = std::count_if(failures.begin(), failures.end(),
                                 [&](const std::string& f) { return f.find(wanted.phrase) != std::string::npos; });
    EXPECT_EQ(n, wanted.times) << wanted.phrase;
  }
  if (::testing::Test::HasFailure()) {
    for (const std::string& f : failures) ADD_FAILURE() << "failure seen: " << f;
  }
  auto health = plugin().checkHealth({ownContext(), {}});
  ASSERT_TRUE(health) << health.error().text();
  EXPECT_EQ(health->status, sdk::HealthStatus::Ok) << health->message;
}

TEST_F(Calls, MemoryStaysFlatOverAThousandMixedCalls) {
  // No figure to check there, and a thousand calls take minutes.
  if (emulated()) GTEST_SKIP() << "the plugin runs under " << test::emulatorCommandPrefix();
  ASSERT_NO_FATAL_FAILURE(startService(0));
  const std::string series =
      R"({"queryText":"events | where $__timeFilter(timestamp) | summarize count() by bin(timestamp, 5m), action",)"
      R"("resultFormat":"time_series"})";
  const sdk::TimeRange lastHour{kServiceNowMs - 3'600'000, kServiceNowMs};
  std::atomic<int> wrong{0};
  // Tables, wide series, failed queries, schema routes and health checks, round and round.
  auto mixed = [&](int calls, int callers) {
    std::vector<std::jthread> threads;
    for (int t = 0; t < callers; ++t) {
      threads.emplace_back([&, t] {
        for (int i = t; i < calls; i += callers) {
          bool ok = false;
          switch (i % 5) {
            case 0:
            case 1: {
              auto r = plugin().queryData(request("events | take " + std::to_string(2 + i % 50)));
              ok = r && r->responses.at("A").error.empty();
              break;
            }
            case 2: {
              sdk::QueryDataRequest q{base(), {}, {}};
              q.queries.push_back(dataQuery("A", series, lastHour));
              auto r = plugin().queryData(q);
              ok = r && r->responses.at("A").error.empty() && r->responses.at("A").frames.size() == 1;
              break;
            }
            case 3: {
              auto r = plugin().queryData(request("no_such_table | take 1"));
              ok = r && !r->responses.at("A").error.empty();
              break;
            }
            default: {
              sdk::CallResourceRequest call{base(), "alerts", "GET", "alerts", {}, {}};
              auto r = plugin().callResource(call);
              auto h = plugin().checkHealth({base(), {}});
              ok = r && r->status == 200 && h && h->status == sdk::HealthStatus::Ok;
            }
          }
          if (!ok) ++wrong;
        }
      });
    }
  };
  auto settledResident = [&] {
    EXPECT_TRUE(eventually([&] { return workers() == 0; }));
    return procStatus(plugin().pid(), "VmRSS");
  };
  mixed(10, 10);
  const long afterTen = settledResident();
  // Once as many calls have run at once as ever will, the plugin holds what its workers need
  // (their arenas' share, gRPC's pool); from then on memory must not grow with the calls served.
  mixed(100, 100);
  const long warm = settledResident();
  mixed(1000, 100);
  const long afterMore = settledResident();
  EXPECT_EQ(wrong.load(), 0);
  std::cout << "[figures] resident memory after 10 mixed calls (10 at once) " << afterTen << " kB, after 110 (100 at once) "
            << warm << " kB, after 1,110 " << afterMore << " kB\n";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's own allocator and shadow memory decide the resident size";
#endif
  EXPECT_LE(afterMore, warm + warm / 5);
}

}  // namespace
}  // namespace e2e
