// The shared result cache on a real redis-server, two instances standing for two plugin
// processes, with a fake clock and sleeper: what is stored and served, how a waiter gets the
// holder's answer or takes the lease over, and how a store that is down stays out of the way.
#include "plugin/shared_result_cache.h"

#include <atomic>
#include <functional>

#include <gtest/gtest.h>

#include "plugin/shared_answer.h"
#include "sdk/metrics/metrics.h"
#include "support/captured_log.h"
#include "support/redis_server.h"

namespace plugin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kText = "alerts | where host == 'h1' | take 2";

QueryRun answer(const std::string& name) {
  sdk::Frame frame;
  frame.name = name;
  frame.fields.emplace_back("host", sdk::FieldType::String, 2);
  EXPECT_TRUE(frame.fields[0].values.setText(0, "h1"));
  EXPECT_TRUE(frame.fields[0].values.setText(1, "h2"));
  frame.meta = sdk::FrameMeta{};
  frame.meta->executedQueryString = std::string(kText);
  frame.meta->notices.push_back({sdk::NoticeSeverity::Warning, "a notice", ""});
  QueryRun run;
  run.response.frames.push_back(std::move(frame));
  return run;
}

// Waits move a fake clock; `onWait` runs at each (the n-th wait, from 1), as what other
// processes do meanwhile.
struct FakeTime {
  std::atomic<Clock::rep> ticks{0};
  std::atomic<int> waits{0};
  std::function<void(int)> onWait = [](int) {};
  SharedResultCacheOptions options(std::shared_ptr<SharedStore> store, sdk::Logger log) {
    SharedResultCacheOptions o;
    o.store = std::move(store);
    o.log = std::move(log);
    o.now = [this] { return Clock::time_point(Clock::duration(ticks.load())); };
    o.sleep = [this](std::chrono::milliseconds d, const std::stop_token& cancel) {
      if (cancel.stop_requested()) return false;
      ticks += std::chrono::duration_cast<Clock::duration>(d).count();
      onWait(++waits);
      return !cancel.stop_requested();
    };
    return o;
  }
};

class SharedResultCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A build without Redis has no store for any URL (and may have no redis-server either).
    if (auto probe = makeSharedStore({.url = "redis://127.0.0.1"}); !probe) GTEST_SKIP() << probe.error().text();
    auto server = test::RedisServer::start();
    ASSERT_TRUE(server) << server.error().text();
    server_ = std::move(*server);
    auto handle = makeSharedStore({.url = server_->url(), .maxValueBytes = kDefaultSharedValueBytes});
    ASSERT_TRUE(handle) << handle.error().text();
    store_ = handle->store;
  }

  SharedRequest request(std::string_view text = kText) {
    key_ = sharedCacheKey(1, "uid-1", 42, "1.0.0", "table", text);
    return {.key = key_, .queryText = text, .ttl = 60s, .waitLimit = 10s};
  }
  ResultCache::Run counting(const std::string& name, std::atomic<int>& runs) {
    return [&runs, name](const std::stop_token&) {
      ++runs;
      return answer(name);
    };
  }

  std::unique_ptr<test::RedisServer> server_;
  std::shared_ptr<SharedStore> store_;
  std::string key_;
  test::CapturedLog log_;
  FakeTime time_;
};

TEST_F(SharedResultCacheTest, AnAnswerRunByOneProcessIsServedToAnotherWithItsQueryText) {
  SharedResultCache a(time_.options(store_, log_.logger())), b(time_.options(store_, log_.logger()));
  std::atomic<int> runs{0};
  SharedOutcome outcome{};
  const QueryRun first = a.get(request(), {}, counting("first", runs), &outcome);
  EXPECT_EQ(outcome, SharedOutcome::Miss);
  const QueryRun second = b.get(request(), {}, counting("second", runs), &outcome);
  EXPECT_EQ(outcome, SharedOutcome::Hit);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(second.response.frames, first.response.frames) << "names, fields, notices and executed text";
  EXPECT_FALSE(store_->exists(sharedLeaseKey(key_)).value()) << "the lease went with the run";

  auto stored = store_->get(key_);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->bytes.find(kText), std::string::npos) << "no query text in the value";
  auto plain = decodeSharedAnswer((*stored)->bytes, "", kDefaultSharedValueBytes);
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(plain->frames.at(0).meta->executedQueryString, "") << "the text is put back from the query only";

  // Failures, answers over the bound and a zero max age are not stored: each asks again.
  SharedResultCacheOptions small = time_.options(store_, log_.logger());
  small.maxValueBytes = 100;
  SharedResultCache tiny(small);
  struct Case {
    SharedResultCache& cache;
    std::string text;
    std::chrono::milliseconds ttl;
    bool fails;
  };
  for (const Case& c :
       {Case{a, "failing", 60s, true}, Case{tiny, "large", 60s, false}, Case{a, "ageless", 0s, false}}) {
    SCOPED_TRACE(c.text);
    runs = 0;
    for (int i = 0; i < 2; ++i) {
      SharedRequest r = request(c.text);
      r.ttl = c.ttl;
      c.cache.get(r, {}, [&](const std::stop_token&) {
        ++runs;
        QueryRun run = answer("x");
        if (c.fails) run.error = common::Error("boom");
        return run;
      }, &outcome);
      EXPECT_EQ(outcome, SharedOutcome::Miss);
    }
    EXPECT_EQ(runs, 2);
  }
}

TEST_F(SharedResultCacheTest, AWaiterGetsTheHoldersAnswerOrTakesOverWhenTheLeaseGoes) {
  SharedResultCache cache(time_.options(store_, log_.logger()));
  std::atomic<int> runs{0};
  SharedOutcome outcome{};
  const SharedRequest r = request();
  const std::string lease = sharedLeaseKey(r.key);

  // Another process holds the lease and stores its answer at the third poll.
  ASSERT_TRUE(store_->claim(lease, "another", 60s).value());
  time_.onWait = [&](int n) {
    if (n == 3) {
      ASSERT_TRUE(store_->put(r.key, encodeSharedAnswer(answer("theirs").response).value(), 60s));
    }
  };
  QueryRun got = cache.get(r, {}, counting("ours", runs), &outcome);
  EXPECT_EQ(outcome, SharedOutcome::Joined);
  EXPECT_EQ(runs, 0);
  ASSERT_EQ(got.response.frames.size(), 1u);
  EXPECT_EQ(got.response.frames[0].name, "theirs");
  EXPECT_EQ(got.response.frames[0].meta->executedQueryString, kText);

  // The holder goes without an answer (it failed, or died and its lease ran out): one waiter
  // takes the lease and runs the query.
  const SharedRequest r2 = request("second");
  ASSERT_TRUE(store_->claim(sharedLeaseKey(r2.key), "another", 60s).value());
  time_.waits = 0;
  time_.onWait = [&](int n) {
    if (n == 2) {
      ASSERT_TRUE(store_->release(sharedLeaseKey(r2.key), "another"));
    }
  };
  got = cache.get(r2, {}, counting("ours", runs), &outcome);
  EXPECT_EQ(outcome, SharedOutcome::Miss);
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(store_->get(r2.key).value().has_value());

  // A waiter whose call is cancelled leaves with the cancellation; one whose wait limit passes
  // runs the query itself.
  const SharedRequest r3 = request("third");
  ASSERT_TRUE(store_->claim(sharedLeaseKey(r3.key), "another", 60s).value());
  std::stop_source cancel;
  time_.waits = 0;
  time_.onWait = [&](int n) {
    if (n == 2) cancel.request_stop();
  };
  got = cache.get(r3, cancel.get_token(), counting("ours", runs), &outcome);
  EXPECT_EQ(outcome, SharedOutcome::Joined);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->text(), sdk::kCanceledText);
  time_.onWait = [](int) {};
  runs = 0;
  const auto before = time_.ticks.load();
  got = cache.get(r3, {}, counting("ours", runs), &outcome);
  EXPECT_EQ(outcome, SharedOutcome::Bypassed);
  EXPECT_EQ(runs, 1);
  EXPECT_GE(Clock::duration(time_.ticks.load() - before), r3.waitLimit);
  EXPECT_EQ(store_->get(sharedLeaseKey(r3.key)).value()->bytes, "another") << "another's lease is left alone";
}

TEST_F(SharedResultCacheTest, AStoredAnswerIsKeptLocallyOnlyForWhatRemainsOfItsMaxAge) {
  // Stored 50 s ago with a max age of 60 s: 10 s remain in Redis, and so in the local cache.
  const SharedRequest r = request();
  ASSERT_TRUE(store_->put(r.key, encodeSharedAnswer(answer("theirs").response).value(), 10s));
  SharedResultCache shared(time_.options(store_, log_.logger()));
  ResultCache cache({.maxAge = r.ttl, .maxBytes = 1 << 20, .now = time_.options(store_, log_.logger()).now});
  std::atomic<int> runs{0};
  auto viaShared = [&](const std::stop_token& t) { return shared.get(r, t, counting("ours", runs)); };
  std::atomic<int> localRuns{0};
  cache.get("fresh", {}, counting("fresh", localRuns));  // kept the full 60 s, ahead of the other
  const auto first = cache.get("k", {}, viaShared);
  EXPECT_EQ(first.outcome, CacheOutcome::Miss);
  EXPECT_GE(first.run->age, 50s);
  EXPECT_LT(first.run->age, 51s) << "the little real time since it was stored";
  time_.ticks += std::chrono::duration_cast<Clock::duration>(9s).count();
  EXPECT_EQ(cache.get("k", {}, viaShared).outcome, CacheOutcome::Hit);
  time_.ticks += std::chrono::duration_cast<Clock::duration>(2s).count();
  EXPECT_EQ(cache.get("fresh", {}, counting("fresh", localRuns)).outcome, CacheOutcome::Hit);
  EXPECT_EQ(cache.counts().entries, 1u) << "the aged answer is dropped although kept after the fresh one";
  EXPECT_EQ(cache.get("k", {}, viaShared).outcome, CacheOutcome::Miss) << "past what remained of its max age";
  EXPECT_EQ(runs, 0) << "served from Redis both times (its copy is real time, not the fake clock)";
}

TEST_F(SharedResultCacheTest, AStoreThatIsDownIsLeftAloneForAPauseAndWarnsOncePerOutage) {
  SharedResultCacheOptions options = time_.options(store_, log_.logger());
  options.breakerPause = 10s;
  SharedResultCache cache(options);
  std::atomic<int> runs{0};
  SharedOutcome outcome{};
  auto& errors = sdk::metrics::counter("grafana_plugin_shared_result_cache_errors_total", "").with({});
  const int port = server_->port();
  server_->kill();

  const uint64_t errorsBefore = errors.value();
  for (int i = 0; i < 5; ++i) {
    cache.get(request(), {}, counting("local", runs), &outcome);
    EXPECT_EQ(outcome, SharedOutcome::Bypassed);
  }
  EXPECT_EQ(runs, 5) << "every call answered without the store";
  EXPECT_EQ(errors.value() - errorsBefore, 1u) << "only the first call tried the store";

  // After the pause one call tries again: still down, no second warning; then it is back.
  time_.ticks += std::chrono::duration_cast<Clock::duration>(10s).count();
  cache.get(request(), {}, counting("local", runs), &outcome);
  EXPECT_EQ(errors.value() - errorsBefore, 2u);
  auto again = test::RedisServer::start({.port = port});
  ASSERT_TRUE(again) << again.error().text();
  cache.get(request(), {}, counting("local", runs), &outcome);
  EXPECT_EQ(outcome, SharedOutcome::Bypassed) << "still within the pause";
  time_.ticks += std::chrono::duration_cast<Clock::duration>(10s).count();
  cache.get(request(), {}, counting("shared", runs), &outcome);
  EXPECT_EQ(outcome, SharedOutcome::Miss);

  size_t warnings = 0;
  for (const std::string& m : log_.messages()) warnings += m.starts_with("shared result cache unavailable");
  EXPECT_EQ(warnings, 1u);
  EXPECT_TRUE(log_.logged("shared result cache available again"));
}

TEST(SharedCacheKey, DiffersByEveryPartAndShowsNone) {
  const std::string base = sharedCacheKey(1, "uid", 5, "1.0.0", "table", "T | take 1");
  for (const std::string& other : {sharedCacheKey(2, "uid", 5, "1.0.0", "table", "T | take 1"),
                                   sharedCacheKey(1, "uie", 5, "1.0.0", "table", "T | take 1"),
                                   sharedCacheKey(1, "uid", 6, "1.0.0", "table", "T | take 1"),
                                   sharedCacheKey(1, "uid", 5, "1.0.1", "table", "T | take 1"),
                                   sharedCacheKey(1, "uid", 5, "1.0.0", "time_series", "T | take 1"),
                                   sharedCacheKey(1, "uid", 5, "1.0.0", "table", "T | take 2"),
                                   // the same characters split differently between the parts
                                   sharedCacheKey(1, "uidt", 5, "1.0.0", "able", "T | take 1")})
    EXPECT_NE(other, base);
  EXPECT_EQ(base, sharedCacheKey(1, "uid", 5, "1.0.0", "table", "T | take 1"));
  EXPECT_EQ(base.find("uid"), std::string::npos);
  EXPECT_EQ(base.find("take"), std::string::npos);
}

TEST(SharedAnswer, RoundTripsSmallAndDeflatedFramesAndRefusesBrokenOnes) {
  QueryRun two = answer("small");
  QueryRun many = answer("large");
  sdk::Frame& frame = many.response.frames[0];
  frame.fields[0].values = sdk::Column(sdk::FieldType::String, 5000);
  for (size_t i = 0; i < 5000; ++i) ASSERT_TRUE(frame.fields[0].values.setText(i, "host-" + std::to_string(i % 50)));
  two.response.frames.push_back(many.response.frames[0]);

  size_t raw = 0;
  const std::string bytes = encodeSharedAnswer(two.response, &raw).value();
  EXPECT_LT(bytes.size(), raw / 4) << "the large frame is deflated";
  auto back = decodeSharedAnswer(bytes, kText, 1 << 20);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->frames, two.response.frames);
  EXPECT_FALSE(decodeSharedAnswer(bytes, kText, raw / 2)) << "inflating beyond the bound";

  for (size_t n = 0; n < bytes.size(); n += 1 + n / 64)
    EXPECT_FALSE(decodeSharedAnswer(bytes.substr(0, n), kText, 1 << 20)) << n;
  EXPECT_FALSE(decodeSharedAnswer(bytes + "x", kText, 1 << 20));
  std::string flipped = bytes;
  for (size_t i = 5; i < flipped.size(); i += 7) flipped[i] = static_cast<char>(flipped[i] ^ 0x5a);
  (void)decodeSharedAnswer(flipped, kText, 1 << 20);  // may decode or not, under the sanitizers too
}

}  // namespace
}  // namespace plugin
