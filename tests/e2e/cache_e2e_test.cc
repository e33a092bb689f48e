// The result cache met through the plugin binary: identical queries at once make one remote
// query, a kept answer is served without any request until its max age, a saved data source
// starts with an empty cache, and without dynamic caching every query asks the service; the
// plugin's metrics count all of it.
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e_fixture.h"
#include "support/emulator.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using tools::Endpoint;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kCachedNotice = "Served from the data source's result cache";

std::string tableQuery(const std::string& text) { return R"({"queryText":")" + text + R"(","resultFormat":"table"})"; }

// What the independent parser says of `text`: its exit status (0: parsed) and its output.
std::pair<int, std::string> parsedByPrometheusParser(const std::filesystem::path& dir, const std::string& text) {
  const auto file = dir / "metrics.prom";
  std::ofstream(file) << text;
  const std::string command = std::string(ZK_NODE) + " " + ZK_METRICS_PARSER + " " + file.string() + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, "popen failed"};
  std::string out;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// A results body of `rows` rows of (timestamp, host, count); `seed` makes each body differ.
std::string largeBody(size_t rows, size_t seed) {
  std::string body = R"({"result":{"meta":[{"name":"timestamp","type":"DateTime"},{"name":"host","type":"String"},)"
                     R"({"name":"count","type":"UInt64"}],"data":[)";
  body.reserve(rows * 40);
  for (size_t i = 0; i < rows; ++i) {
    body += (i ? ",[\"" : "[\"") + std::to_string(kServiceNowMs - static_cast<int64_t>(i) * 1000) + "\",\"host-" +
            std::to_string((i + seed) % 1000) + "\"," + std::to_string(i % 97) + "]";
  }
  const std::string n = std::to_string(rows);
  return body + R"(],"rows":)" + n + R"(,"rows_before_limit_at_least":)" + n + R"(},"offset":0,"total_count":)" + n +
         R"(,"pagesize":)" + n + "}";
}

long residentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

bool saysCached(const sdk::DataResponse& r) {
  for (const sdk::Frame& f : r.frames) {
    if (!f.meta) return false;
    bool found = false;
    for (const sdk::Notice& n : f.meta->notices) found = found || (n.text == kCachedNotice && n.severity == sdk::NoticeSeverity::Info);
    if (!found) return false;
  }
  return !r.frames.empty();
}

class Caching : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    tools::ServiceOptions o = suiteServiceOptions();
    auto started = tools::QueryService::start(std::move(o));
    ASSERT_TRUE(started) << started.error().text();
    own_ = std::move(*started);
  }
  sdk::PluginContext ownContext(const std::string& extraJsonData) {
    return context(extraJsonData, {{"tlsCACert", own_->caPem()}}, own_->url());
  }
  size_t submits() const { return own_->requests(Endpoint::Submit).size(); }
  size_t requests() const { return own_->requests().size(); }

  sdk::DataResponse ask(const sdk::PluginContext& ctx, const std::string& kql) {
    auto answer = plugin().queryData({ctx, {}, {dataQuery("A", tableQuery(kql), {kServiceNowMs - 3'600'000, kServiceNowMs})}});
    if (!answer) {
      ADD_FAILURE() << answer.error().text();
      return {};
    }
    return answer->responses.at("A");
  }

  // `n` calls of the same query at once; their answers.
  std::vector<sdk::DataResponse> askAtOnce(const sdk::PluginContext& ctx, const std::string& kql, int n) {
    std::vector<sdk::DataResponse> answers(static_cast<size_t>(n));
    std::vector<std::jthread> calls;
    for (int i = 0; i < n; ++i) calls.emplace_back([&, i] { answers[static_cast<size_t>(i)] = ask(ctx, kql); });
    calls.clear();
    return answers;
  }

  std::unique_ptr<tools::QueryService> own_;
};

TEST_F(Caching, IdenticalQueriesAtOnceMakeOneRemoteQueryAndAKeptAnswerNeedsNoRequest) {
  const sdk::PluginContext ctx = ownContext(R"("dynamicCaching":true,"cacheMaxAge":"1h")");
  const auto answers = askAtOnce(ctx, "alerts | take 3", 20);
  EXPECT_EQ(submits(), 1u);
  for (const sdk::DataResponse& a : answers) {
    EXPECT_EQ(a.error, "");
    ASSERT_EQ(a.frames.size(), 1u);
    EXPECT_EQ(a.frames[0].rows(), 3u);
    EXPECT_EQ(a.frames, answers[0].frames) << "every call gets the same answer";
    EXPECT_FALSE(saysCached(a));
  }

  const size_t before = requests();
  const sdk::DataResponse kept = ask(ctx, "alerts | take 3");
  EXPECT_EQ(requests(), before) << "a kept answer asks nothing of the service";
  ASSERT_EQ(kept.frames.size(), 1u);
  EXPECT_EQ(kept.frames[0].fields, answers[0].frames[0].fields);
  EXPECT_TRUE(saysCached(kept));

  // Saved settings make a new instance, whose cache starts empty.
  sdk::PluginContext saved = ctx;
  saved.dataSourceInstanceSettings->lastUpdatedMS += 1000;
  EXPECT_FALSE(saysCached(ask(saved, "alerts | take 3")));
  EXPECT_EQ(submits(), 2u);

  // Failures are never kept: each one asks again.
  const size_t submitsBefore = submits();
  for (int i = 0; i < 2; ++i) EXPECT_NE(ask(ctx, "alerts | no_such_operator").error, "");
  EXPECT_EQ(submits(), submitsBefore + 2);
}

TEST_F(Caching, TheMetricsParseAsPrometheusTextAndCountWhatTheCacheDid) {
  const sdk::PluginContext ctx = ownContext(R"("dynamicCaching":true,"cacheMaxAge":"1h")");
  auto before = plugin().collectMetrics();
  ASSERT_TRUE(before) << before.error().text();
  askAtOnce(ctx, "alerts | take 5", 20);
  ask(ctx, "alerts | take 5");
  auto after = plugin().collectMetrics();
  ASSERT_TRUE(after) << after.error().text();

  const auto [status, parsed] = parsedByPrometheusParser(testDir(), *after);
  ASSERT_EQ(status, 0) << parsed;
  for (const char* family : {"grafana_plugin_result_cache_lookups_total", "grafana_plugin_result_cache_bytes",
                             "grafana_plugin_remote_queries_total", "grafana_plugin_remote_exchanges_total",
                             "grafana_plugin_status_polls_total", "grafana_plugin_data_call_duration_seconds"}) {
    EXPECT_NE(parsed.find(std::string("\"") + family + "\""), std::string::npos) << family;
  }
  // The process's own figures come from its /proc, which an empty root (the wrapper the plugin
  // may run under) does not have.
  const bool processFigures = test::emulatorWords().empty();
  if (processFigures) {
    for (const char* family : {"grafana_plugin_process_resident_memory_bytes", "grafana_plugin_process_open_fds",
                               "grafana_plugin_process_threads"}) {
      EXPECT_NE(parsed.find(std::string("\"") + family + "\""), std::string::npos) << family;
    }
  }

  auto moved = [&](const std::string& series) {
    return sample(*after, series) - std::max(0.0, sample(*before, series));
  };
  EXPECT_EQ(moved(R"(grafana_plugin_result_cache_lookups_total{outcome="miss"})"), 1);
  EXPECT_EQ(moved(R"(grafana_plugin_result_cache_lookups_total{outcome="joined"})"), 19);
  EXPECT_EQ(moved(R"(grafana_plugin_result_cache_lookups_total{outcome="hit"})"), 1);
  EXPECT_EQ(moved(R"(grafana_plugin_remote_queries_total{outcome="success",source="none"})"), 1);
  EXPECT_EQ(moved(R"(grafana_plugin_remote_exchanges_total{kind="submit",status="200"})"), 1);
  EXPECT_EQ(moved(R"(grafana_plugin_remote_exchanges_total{kind="results",status="200"})"), 1);
  EXPECT_GE(moved("grafana_plugin_status_polls_total"), 1);
  EXPECT_EQ(moved("grafana_plugin_data_call_duration_seconds_count"), 21);
  EXPECT_EQ(sample(*after, "grafana_plugin_data_calls_in_progress"), 0);
  EXPECT_GT(sample(*after, "grafana_plugin_result_cache_bytes"), 0);
  if (processFigures) {
    EXPECT_GT(sample(*after, "grafana_plugin_process_resident_memory_bytes"), 1 << 20);
    EXPECT_GT(sample(*after, "grafana_plugin_process_threads"), 1);
    EXPECT_GT(sample(*after, "grafana_plugin_process_open_fds"), 2);
  }
}

TEST_F(Caching, ResidentMemoryStaysWithinTheBoundUnderAStreamOfDistinctLargeAnswers) {
  constexpr long kBoundMiB = 16;
  constexpr size_t kRows = 80'000;  // about 2 MiB of frames each
  const sdk::PluginContext ctx =
      ownContext(R"("dynamicCaching":true,"cacheMaxAge":"1h","cacheMaxBytes":)" + std::to_string(kBoundMiB << 20));
  // Ten distinct queries per request, each meeting a large answer of its own.
  auto stream = [&](int first, int requests) {
    for (int r = 0; r < requests; ++r) {
      sdk::QueryDataRequest request{ctx, {}, {}};
      for (int q = 0; q < 10; ++q) {
        const int n = first + r * 10 + q;
        const std::string text = "events | take " + std::to_string(100 + n);
        tools::Answer large{200, largeBody(kRows, static_cast<size_t>(n))};
        large.forQuery = text;
        own_->enqueue(Endpoint::Results, std::move(large));
        request.queries.push_back(dataQuery("Q" + std::to_string(q), tableQuery(text)));
      }
      auto answer = plugin().queryData(request);
      ASSERT_TRUE(answer) << answer.error().text();
      for (const auto& [refId, a] : answer->responses) {
        ASSERT_EQ(a.error, "") << refId;
        ASSERT_EQ(a.frames.at(0).rows(), kRows);
      }
    }
  };
  ASSERT_NO_FATAL_FAILURE(stream(0, 2));  // the working set of large answers, and a first fill
  const long warm = residentKiB(plugin().pid());
  ASSERT_NO_FATAL_FAILURE(stream(20, 8));  // 80 more answers: about ten times the bound
  const long after = residentKiB(plugin().pid());
  auto metrics = plugin().collectMetrics();
  ASSERT_TRUE(metrics) << metrics.error().text();
  const double held = sample(*metrics, "grafana_plugin_result_cache_bytes");
  std::cout << "[figures] cache bound " << kBoundMiB << " MiB: resident " << warm / 1024 << " MiB after 20 answers, "
            << after / 1024 << " MiB after 100; the cache holds " << held / (1 << 20) << " MiB after "
            << sample(*metrics, "grafana_plugin_result_cache_evictions_total") << " evictions\n";
  EXPECT_LE(held, double(kBoundMiB << 20));
  EXPECT_GT(sample(*metrics, "grafana_plugin_result_cache_evictions_total"), 0);
  // The kept answers were replaced, not added to: growth stays within the bound and some slack
  // for the allocator, far below the 160 MiB the stream would hold without one. Under an
  // emulator the process measured holds the emulator's own growing memory too, and under a
  // sanitizer its runtime's.
  if (!test::emulatorWords().empty()) GTEST_SKIP() << "the plugin runs under " << test::emulatorCommandPrefix();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's own allocator, quarantine and shadow memory decide the resident size";
#endif
  EXPECT_LE(after, warm + (kBoundMiB + 24) * 1024);
}

TEST_F(Caching, AKeptAnswerPastItsMaxAgeIsAskedForAgainOnce) {
  // Long enough for a call served from the cache to come back within it, also under an emulator.
  const std::string maxAge = test::emulatorWords().empty() ? "300ms" : "3s";
  const sdk::PluginContext ctx = ownContext(R"("dynamicCaching":true,"cacheMaxAge":")" + maxAge + R"(")");
  ASSERT_EQ(ask(ctx, "alerts | take 2").error, "");
  ASSERT_EQ(submits(), 1u);
  // Served from the cache until the answer is too old; then exactly one more submit.
  int served = 0;
  ASSERT_TRUE(eventually([&] {
    const sdk::DataResponse r = ask(ctx, "alerts | take 2");
    if (saysCached(r)) ++served;
    return submits() > 1;
  }));
  EXPECT_EQ(submits(), 2u);
  EXPECT_GE(served, 1);
}

TEST_F(Caching, WithoutDynamicCachingOrWithAZeroMaxAgeEveryQueryAsks) {
  for (const char* settings : {R"("dynamicCaching":false)", R"("dynamicCaching":true,"cacheMaxAge":"0s")"}) {
    SCOPED_TRACE(settings);
    sdk::PluginContext ctx = ownContext(settings);
    ctx.dataSourceInstanceSettings->lastUpdatedMS += std::string_view(settings).size();  // an instance each
    const size_t before = submits();
    for (const sdk::DataResponse& a : askAtOnce(ctx, "alerts | take 4", 20)) {
      EXPECT_EQ(a.error, "");
      EXPECT_FALSE(saysCached(a));
    }
    EXPECT_EQ(submits(), before + 20);
  }
}

// Format and text once joined with a line break: {"S\nalerts | take 3", "table"} kept first made
// {"alerts | take 3", "table\nS"} get its rows, without a request, instead of its own error.
TEST_F(Caching, AFormatAndTextNeverShareAKeyWithAnotherPair) {
  const sdk::PluginContext ctx = ownContext(R"("dynamicCaching":true,"cacheMaxAge":"1h")");
  const auto askWith = [&](const std::string& model) {
    auto answer = plugin().queryData({ctx, {}, {dataQuery("A", model, {kServiceNowMs - 3'600'000, kServiceNowMs})}});
    EXPECT_TRUE(answer) << answer.error().text();
    return answer ? answer->responses.at("A") : sdk::DataResponse{};
  };
  // The stand-in knows no KQL with a line break after a word, so the first query's run is scripted.
  own_->enqueue(Endpoint::Submit, tools::Answer{200, tools::statusBody("qS", "RUNNING")});
  own_->enqueue(Endpoint::Status, tools::Answer{200, tools::statusBody("qS", "COMPLETE")});
  own_->enqueue(Endpoint::Results, tools::Answer{200, largeBody(7, 0)});
  const sdk::DataResponse first = askWith(R"({"queryText":"S\nalerts | take 3","resultFormat":"table"})");
  ASSERT_EQ(first.error, "");
  ASSERT_EQ(first.frames.size(), 1u);
  ASSERT_EQ(first.frames[0].rows(), 7u);
  const size_t before = submits();
  const sdk::DataResponse second = askWith(R"({"queryText":"alerts | take 3","resultFormat":"table\nS"})");
  EXPECT_EQ(second.error, "unsupported query type: 'table\nS'");
  EXPECT_FALSE(saysCached(second));
  EXPECT_EQ(submits(), before + 1) << "an unsupported format is not looked up; its query is still sent";
}

TEST_F(Caching, AZeroCacheMaxBytesKeepsNothingAsAZeroMaxAgeDoes) {
  const sdk::PluginContext ctx = ownContext(R"("dynamicCaching":true,"cacheMaxAge":"1h","cacheMaxBytes":0)");
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(saysCached(ask(ctx, "alerts | take 2")));
  EXPECT_EQ(submits(), 2u);
}

TEST_F(Caching, AnInvalidMaxAgeFailsTheInstanceWithAClearError) {
  auto answer = plugin().queryData({ownContext(R"("dynamicCaching":true,"cacheMaxAge":"5 minutes")"), {},
                                    {dataQuery("A", tableQuery("alerts | take 2"))}});
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().text().find(R"(cacheMaxAge: time: unknown unit " minutes" in duration "5 minutes")"),
            std::string::npos)
      << answer.error().text();
}

}  // namespace
}  // namespace e2e
