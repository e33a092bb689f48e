// The result cache shared through a real redis-server by three plugin processes, as three Grafana
// replicas run them: identical queries at once across them make one remote query, a repeat none;
// what Redis holds names no query, credential or account; with Redis gone every query is still
// answered; and a lease whose holder was killed is taken over.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e_fixture.h"
#include "support/redis_server.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using tools::Endpoint;
using Clock = std::chrono::steady_clock;

constexpr const char* kRedisPassword = "e2e-redis-pw-6b31d8";
constexpr std::string_view kCachedNotice = "Served from the data source's result cache";
constexpr std::string_view kUnavailable = "shared result cache unavailable";

std::string tableQuery(const std::string& text) { return R"({"queryText":")" + text + R"(","resultFormat":"table"})"; }

bool saysCached(const sdk::DataResponse& r) {
  if (r.frames.empty() || !r.frames[0].meta) return false;
  for (const sdk::Notice& n : r.frames[0].meta->notices)
    if (n.text == kCachedNotice) return true;
  return false;
}

// What redis-cli prints for `args` (values as raw bytes: its output is no terminal).
std::string redisCli(int port, const std::string& args) {
  const std::string command = "redis-cli -h 127.0.0.1 -p " + std::to_string(port) + " -a " + kRedisPassword +
                              " --no-auth-warning " + args + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string out;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    if (end > at) out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The value of the sample written exactly `series`, or -1.
double sample(const std::string& text, const std::string& series) {
  for (const std::string& line : lines(text))
    if (line.starts_with(series + " ")) return std::stod(line.substr(series.size() + 1));
  return -1;
}

size_t count(const std::vector<std::string>& log, std::string_view text) {
  size_t n = 0;
  for (const std::string& line : log) n += line.find(text) != std::string::npos;
  return n;
}

// Kills `pid` and every process below it with SIGKILL: the plugin may run under a wrapper (the
// empty root's script), which a signal to the wrapper alone would leave running.
void killTree(pid_t pid) {
  std::vector<pid_t> below;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == pid) below.push_back(static_cast<pid_t>(std::stol(name)));
  }
  ::kill(pid, SIGKILL);
  for (pid_t child : below) killTree(child);
}

class SharedCache : public EndToEnd {
 protected:
  void SetUp() override {
#ifdef ZK_WITHOUT_REDIS
    GTEST_SKIP() << "built without Redis (ZK_WITH_REDIS=OFF)";
#endif
    // The Windows executable, driven under wine by this suite, is built without Redis.
    if (const char* other = std::getenv("ZK_TEST_PLUGIN"); other && std::string_view(other).ends_with(".exe"))
      GTEST_SKIP() << "the Windows build has no shared result cache";
    EndToEnd::SetUp();
    tools::ServiceOptions o = suiteServiceOptions();
    auto started = tools::QueryService::start(std::move(o));
    ASSERT_TRUE(started) << started.error().text();
    service_ = std::move(*started);
    auto redis = test::RedisServer::start({.password = kRedisPassword});
    ASSERT_TRUE(redis) << redis.error().text();
    redis_ = std::move(*redis);
    // The fixture's plugin is the first of the three.
    restartPlugin({"GF_PLUGIN_RESULT_CACHE_URL=" + redis_->url()});
    for (int i = 1; i < 3; ++i) launchOther(i);
  }

  void TearDown() override {
    if (IsSkipped()) return;
    for (size_t i = 0; i < others_.size(); ++i) {
      if (others_[i]) (void)others_[i]->stop();
      others_[i].reset();
    }
    // Every process's log: never the Redis password, and one warning at most per outage.
    std::vector<std::string> all = stopAndReadLog();
    for (size_t i = 1; i <= others_.size(); ++i) {
      std::ifstream in(testDir() / ("other-" + std::to_string(i) + ".log"));
      for (std::string line; std::getline(in, line);) {
        for (const char* secret : {kRedisPassword, kApiKey, kApiSecret, kAccount, kHeaderSecret})
          EXPECT_EQ(line.find(secret), std::string::npos) << "leaks " << secret << ": " << line;
      }
    }
    for (const std::string& line : all) EXPECT_EQ(line.find(kRedisPassword), std::string::npos) << line;
    EndToEnd::TearDown();
  }

  void launchOther(int i) {
    tools::LaunchOptions options;
    const char* other = std::getenv("ZK_TEST_PLUGIN");
    options.executable = other && *other ? other : ZK_PLUGIN_BINARY;
    options.stderrPath = (testDir() / ("other-" + std::to_string(i) + ".log")).string();
    options.env = {"PLUGIN_UNIX_SOCKET_DIR=" + testDir().string(), "GF_PLUGIN_RESULT_CACHE_URL=" + redis_->url()};
    auto launched = tools::PluginProcess::launch(options);
    ASSERT_TRUE(launched) << launched.error().text();
    if (others_.size() < static_cast<size_t>(i)) others_.resize(static_cast<size_t>(i));
    others_[static_cast<size_t>(i - 1)] = std::move(*launched);
  }

  // Process 0 is the fixture's, 1 and 2 our own.
  const tools::PluginProcess& process(int i) const { return i == 0 ? plugin() : *others_[static_cast<size_t>(i - 1)]; }

  sdk::PluginContext ctx() {
    return context(R"("dynamicCaching":true,"cacheMaxAge":"1h")", {{"tlsCACert", service_->caPem()}}, service_->url());
  }
  size_t submits() const { return service_->requests(Endpoint::Submit).size(); }

  common::Result<sdk::DataResponse> ask(int processIndex, const sdk::PluginContext& c, const std::string& kql) {
    auto answer =
        process(processIndex)
            .queryData({c, {}, {dataQuery("A", tableQuery(kql), {kServiceNowMs - 3'600'000, kServiceNowMs})}});
    if (!answer) return std::unexpected(std::move(answer.error()));
    return answer->responses.at("A");
  }

  // `perProcess` calls of `kql` on each of the three processes, all at once.
  std::vector<sdk::DataResponse> askEverywhere(const std::string& kql, int perProcess) {
    const sdk::PluginContext c = ctx();
    std::vector<sdk::DataResponse> answers(static_cast<size_t>(3 * perProcess));
    {
      std::vector<std::jthread> calls;
      for (int i = 0; i < 3 * perProcess; ++i) {
        calls.emplace_back([&, i] {
          auto a = ask(i % 3, c, kql);
          if (!a) ADD_FAILURE() << a.error().text();
          else answers[static_cast<size_t>(i)] = std::move(*a);
        });
      }
    }
    return answers;
  }

  std::unique_ptr<tools::QueryService> service_;
  std::unique_ptr<test::RedisServer> redis_;
  std::vector<std::unique_ptr<tools::PluginProcess>> others_;
};

TEST_F(SharedCache, ThirtyQueriesOnThreeProcessesMakeOneSubmitAndARepeatNone) {
  const std::string kql = "alerts | take 3";
  const auto answers = askEverywhere(kql, 10);
  EXPECT_EQ(submits(), 1u);
  for (const sdk::DataResponse& a : answers) {
    EXPECT_EQ(a.error, "");
    ASSERT_EQ(a.frames.size(), 1u);
    EXPECT_EQ(a.frames[0].rows(), 3u);
    EXPECT_EQ(a.frames[0].fields, answers[0].frames[0].fields);
    ASSERT_TRUE(a.frames[0].meta);
    EXPECT_EQ(a.frames[0].meta->executedQueryString, answers[0].frames[0].meta->executedQueryString);
  }

  // Each process's local miss asked the shared cache: one ran the query, the others had its answer.
  double shared = 0, misses = 0;
  for (int i = 0; i < 3; ++i) {
    auto metrics = process(i).collectMetrics();
    ASSERT_TRUE(metrics) << metrics.error().text();
    for (const char* outcome : {"hit", "miss", "joined", "bypassed"}) {
      const double n = sample(
          *metrics, std::string(R"(grafana_plugin_shared_result_cache_lookups_total{outcome=")") + outcome + "\"}");
      shared += std::max(n, 0.0);
      if (std::string_view(outcome) == "miss") misses += std::max(n, 0.0);
    }
    EXPECT_EQ(sample(*metrics, "grafana_plugin_shared_result_cache_errors_total"), 0);
    EXPECT_GT(sample(*metrics, "grafana_plugin_shared_result_cache_latency_seconds_count"), 0);
  }
  EXPECT_EQ(shared, 3);
  EXPECT_EQ(misses, 1);

  // A repeat within the max age asks nothing: from the local caches, and in a process started
  // anew (a deploy) from Redis.
  askEverywhere(kql, 2);
  (void)others_[0]->stop();
  launchOther(1);
  auto fresh = ask(1, ctx(), kql);
  ASSERT_TRUE(fresh) << fresh.error().text();
  EXPECT_EQ(submits(), 1u);
  EXPECT_EQ(fresh->error, "");
  ASSERT_EQ(fresh->frames.size(), 1u);
  EXPECT_EQ(fresh->frames[0].fields, answers[0].frames[0].fields);
  EXPECT_EQ(fresh->frames[0].meta->executedQueryString, answers[0].frames[0].meta->executedQueryString);
  EXPECT_TRUE(saysCached(*fresh));

  // What Redis holds: hashed keys, and values that hold the rows but no query text, credential
  // or account.
  const std::vector<std::string> keys = lines(redisCli(redis_->port(), "--scan"));
  ASSERT_EQ(keys.size(), 1u) << "the answer only: its lease went with its run";
  EXPECT_TRUE(keys[0].starts_with("zorvik-kql-datasource:result:v1:")) << keys[0];
  EXPECT_EQ(keys[0].size(), std::string("zorvik-kql-datasource:result:v1:").size() + 64);
  const std::string value = redisCli(redis_->port(), "GET " + keys[0]);
  EXPECT_GT(value.size(), 100u);
  for (const std::string& secret : {std::string("alerts"), std::string("take 3"), std::string(kApiKey),
                                    std::string(kApiSecret), std::string(kAccount), std::string(kHeaderSecret),
                                    service_->url(), std::string("zk-e2e")}) {
    EXPECT_EQ(value.find(secret), std::string::npos) << "the value holds " << secret;
    EXPECT_EQ(keys[0].find(secret), std::string::npos) << "the key holds " << secret;
  }
  const std::string ttl = redisCli(redis_->port(), "PTTL " + keys[0]);
  EXPECT_GT(std::stoll(ttl), 3'000'000) << "cacheMaxAge (1h) is the time to live";
  EXPECT_LE(std::stoll(ttl), 3'600'000);
}

TEST_F(SharedCache, WithRedisKilledEveryQueryIsStillAnswered) {
  ASSERT_EQ(askEverywhere("alerts | take 2", 2).size(), 6u);
  ASSERT_EQ(submits(), 1u);
  redis_->kill();

  // Kept answers come from the local caches, new queries from the service, once per process.
  for (const sdk::DataResponse& a : askEverywhere("alerts | take 2", 3)) EXPECT_EQ(a.error, "");
  EXPECT_EQ(submits(), 1u);
  for (const char* kql : {"alerts | take 4", "alerts | take 5"}) {
    for (const sdk::DataResponse& a : askEverywhere(kql, 5)) {
      EXPECT_EQ(a.error, "");
      ASSERT_EQ(a.frames.size(), 1u);
    }
  }
  EXPECT_EQ(submits(), 1u + 2 * 3);

  for (size_t i = 0; i < others_.size(); ++i) (void)others_[i]->stop();
  for (int i = 1; i <= 2; ++i) {
    std::ifstream in(testDir() / ("other-" + std::to_string(i) + ".log"));
    std::vector<std::string> log;
    for (std::string line; std::getline(in, line);) log.push_back(line);
    EXPECT_EQ(count(log, kUnavailable), 1u) << "one warning per outage, process " << i;
  }
  EXPECT_EQ(count(stopAndReadLog(), kUnavailable), 1u) << "one warning per outage, process 0";
}

TEST_F(SharedCache, ALeaseWhoseHolderWasKilledIsTakenOver) {
  const std::string kql = "alerts | take 6";
  service_->setHang(true);
  const sdk::PluginContext c = ctx();
  // Process 1 takes the lease; its submit never gets an answer.
  std::jthread holder([&] { (void)ask(1, c, kql); });
  ASSERT_TRUE(eventually([&] { return submits() == 1; }));
  std::vector<common::Result<sdk::DataResponse>> answers(4, common::fail("not answered"));
  std::vector<std::jthread> waiters;
  for (size_t i = 0; i < answers.size(); ++i)
    waiters.emplace_back([&, i] { answers[i] = ask(i % 2 == 0 ? 0 : 2, c, kql); });
  // The waiters are polling Redis; none submits while the holder lives, past the lease's own
  // 3 s: the holder renews it.
  ASSERT_FALSE(eventually([&] { return submits() > 1; }, 4s));

  const auto killed = Clock::now();
  killTree(others_[0]->pid());
  service_->setHang(false);
  waiters.clear();
  const auto takeover = Clock::now() - killed;
  holder.join();
  others_[0].reset();

  EXPECT_EQ(submits(), 2u) << "the dead holder's, and one of a process that took over";
  for (const auto& a : answers) {
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(a->error, "");
    ASSERT_EQ(a->frames.size(), 1u);
    EXPECT_EQ(a->frames[0].rows(), 6u);
  }
  // The lease lives 3 s without renewal; the waiters poll at most every 200 ms.
  EXPECT_LT(takeover, 10s) << std::chrono::duration_cast<std::chrono::milliseconds>(takeover).count() << " ms";
  std::printf("lease taken over %lld ms after its holder was killed\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(takeover).count()));
}

}  // namespace
}  // namespace e2e
