// The result cache: what it keeps and for how long, what it drops first, and the runs it shares.
#include "plugin/result_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <thread>

namespace plugin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A clock tests move by hand.
struct FakeClock {
  std::atomic<Clock::rep> ticks{0};
  std::function<Clock::time_point()> function() {
    return [this] { return Clock::time_point(Clock::duration(ticks.load())); };
  }
  void advance(std::chrono::nanoseconds d) { ticks += std::chrono::duration_cast<Clock::duration>(d).count(); }
};

// An answer of one text field holding `textBytes` bytes, named so that answers tell apart.
QueryRun answer(const std::string& name, size_t textBytes = 10) {
  sdk::Frame frame;
  frame.name = name;
  frame.fields.emplace_back("text", sdk::FieldType::String, 1);
  EXPECT_TRUE(frame.fields[0].values.setText(0, std::string(textBytes, 'x')));
  QueryRun run;
  run.response.frames.push_back(std::move(frame));
  return run;
}

// A run that counts how often it was made and answers `name`.
struct CountingRun {
  std::atomic<int> runs{0};
  ResultCache::Run of(const std::string& name, size_t textBytes = 10) {
    return [this, name, textBytes](const std::stop_token&) {
      ++runs;
      return answer(name, textBytes);
    };
  }
};

std::string nameOf(const ResultCache::Answer& a) {
  return a.run->response.frames.empty() ? std::string() : a.run->response.frames[0].name;
}

// Polls `done` until it holds, for at most ten seconds of real time.
template <class Pred>
bool eventually(Pred done) {
  for (int i = 0; i < 10'000 && !done(); ++i) std::this_thread::sleep_for(1ms);
  return done();
}

TEST(CacheKey, NoTwoFormatAndTextPairsMeet) {
  const std::pair<std::string_view, std::string_view> pairs[] = {
      {"table", "S\nevil"}, {"table\nS", "evil"}, {"table", "5:evil"}, {"table5:", "evil"},
      {"", "table"},         {"table", ""},         {"1:a", "b"},       {"1", ":ab"},
  };
  std::set<std::string> keys;
  for (const auto& [format, text] : pairs) keys.insert(cacheKey(format, text));
  EXPECT_EQ(keys.size(), std::size(pairs));
  EXPECT_EQ(cacheKey("table", "x"), cacheKey("table", "x"));
}

TEST(ResultCache, ServesAKeptAnswerUntilItsMaxAgeThenRunsAgain) {
  FakeClock clock;
  ResultCache cache({.maxAge = 5min, .maxBytes = 1 << 20, .now = clock.function()});
  CountingRun run;
  EXPECT_EQ(cache.get("k", {}, run.of("first")).outcome, CacheOutcome::Miss);
  clock.advance(5min - 1ns);
  const auto hit = cache.get("k", {}, run.of("second"));
  EXPECT_EQ(hit.outcome, CacheOutcome::Hit);
  EXPECT_EQ(nameOf(hit), "first");
  EXPECT_EQ(cache.get("other", {}, run.of("other")).outcome, CacheOutcome::Miss) << "keys are apart";
  clock.advance(1ns);
  const auto again = cache.get("k", {}, run.of("second"));
  EXPECT_EQ(again.outcome, CacheOutcome::Miss);
  EXPECT_EQ(nameOf(again), "second");
  EXPECT_EQ(run.runs.load(), 3);
  const auto counts = cache.counts();
  EXPECT_EQ(counts.hits, 1u);
  EXPECT_EQ(counts.misses, 3u);
  EXPECT_EQ(counts.entries, 2u);
}

TEST(ResultCache, NeverKeepsErrorsTooLargeAnswersOrAnythingWithoutAMaxAge) {
  struct Case {
    const char* name;
    ResultCacheOptions options;
    std::function<QueryRun()> make;
  };
  const Case cases[] = {
      {"an execution error", {.maxAge = 1h, .maxBytes = 1 << 20},
       [] {
         QueryRun r;
         r.error = common::Error("storage data access service unavailable");
         return r;
       }},
      {"a response error", {.maxAge = 1h, .maxBytes = 1 << 20},
       [] {
         QueryRun r = answer("a");
         r.response.error = "unsupported query type: 'x'";
         return r;
       }},
      {"above a quarter of the bound", {.maxAge = 1h, .maxBytes = 4000}, [] { return answer("big", 1200); }},
      {"no max age", {.maxAge = 0s, .maxBytes = 1 << 20}, [] { return answer("a"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResultCache cache(c.options);
    int runs = 0;
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(cache.get("k", {}, [&](const std::stop_token&) { ++runs; return c.make(); }).outcome,
                CacheOutcome::Miss);
    }
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(cache.counts().bytes, 0u);
  }
}

// The bytes one kept entry of `key` and `run` counts against the bound, as the cache reckons it.
size_t entryBytes(const std::string& key, ResultCache::Run run) {
  ResultCache probe({.maxAge = 1h, .maxBytes = 1 << 30});
  probe.get(key, {}, run);
  return probe.counts().bytes;
}

TEST(ResultCache, DropsTheLeastRecentlyUsedToStayWithinItsBound) {
  CountingRun run;
  const size_t oneAnswer = entryBytes("a", run.of("a", 1000));
  EXPECT_GT(oneAnswer, responseBytes(answer("a", 1000).response)) << "bookkeeping counts too";
  ResultCache cache({.maxAge = 1h, .maxBytes = oneAnswer * 4});
  for (const char* key : {"a", "b", "c", "d"}) cache.get(key, {}, run.of(key, 1000));
  EXPECT_EQ(cache.counts().bytes, oneAnswer * 4);
  EXPECT_EQ(cache.get("a", {}, run.of("a", 1000)).outcome, CacheOutcome::Hit);  // now "b" is the oldest
  cache.get("e", {}, run.of("e", 1000));
  const auto counts = cache.counts();
  EXPECT_EQ(counts.evictions, 1u);
  EXPECT_EQ(counts.bytes, oneAnswer * 4);
  EXPECT_EQ(cache.get("b", {}, run.of("b", 1000)).outcome, CacheOutcome::Miss);
  for (const char* key : {"a", "d", "e"}) EXPECT_EQ(cache.get(key, {}, run.of(key)).outcome, CacheOutcome::Hit) << key;
  EXPECT_LE(cache.counts().bytes, oneAnswer * 4);
}

TEST(ResultCache, LongKeysCountAgainstTheBound) {
  // One-row answers under 8 KiB query texts: the keys are nearly all the memory kept.
  constexpr size_t kBound = 64 << 10, kKeyBytes = 8 << 10;
  ResultCache cache({.maxAge = 1h, .maxBytes = kBound});
  CountingRun run;
  for (int i = 0; i < 100; ++i) {
    std::string key(kKeyBytes, 'q');
    key.replace(0, std::to_string(i).size(), std::to_string(i));
    cache.get(key, {}, run.of("a", 1));
    const auto counts = cache.counts();
    ASSERT_LE(counts.bytes, kBound);
    ASSERT_LE(counts.entries * kKeyBytes, kBound) << "after " << i + 1 << " answers";
  }
  EXPECT_GT(cache.counts().entries, 0u);
}

TEST(ResultCache, ExpiredAnswersLeaveAtTheNextLookupOrInsert) {
  FakeClock clock;
  ResultCache cache({.maxAge = 5min, .maxBytes = 1 << 20, .now = clock.function()});
  CountingRun run;
  for (const char* key : {"a", "b"}) cache.get(key, {}, run.of(key));
  const size_t one = cache.counts().bytes / 2;
  clock.advance(3min);
  cache.get("c", {}, run.of("c"));  // an insert
  EXPECT_EQ(cache.counts().entries, 3u);
  clock.advance(2min);
  EXPECT_EQ(cache.get("c", {}, run.of("c")).outcome, CacheOutcome::Hit);  // a lookup of another key
  auto counts = cache.counts();
  EXPECT_EQ(counts.entries, 1u);
  EXPECT_EQ(counts.bytes, one);
  EXPECT_EQ(counts.evictions, 0u) << "expiry is no eviction";
  clock.advance(3min);
  EXPECT_EQ(cache.get("a", {}, run.of("a")).outcome, CacheOutcome::Miss);
  counts = cache.counts();
  EXPECT_EQ(counts.entries, 1u);
  EXPECT_EQ(counts.bytes, one);
}

// A run that blocks until released, and tells whether its token was stopped.
struct HeldRun {
  std::mutex mu;
  std::condition_variable_any cv;
  bool released = false;
  std::atomic<int> runs{0};
  std::atomic<bool> stopped{false};
  ResultCache::Run of(const std::string& name) {
    return [this, name](const std::stop_token& token) {
      ++runs;
      std::unique_lock lock(mu);
      const bool go = cv.wait_for(lock, token, 10s, [&] { return released; });
      if (!go) {
        stopped = token.stop_requested();
        QueryRun r;
        r.error = common::Error("context canceled");
        return r;
      }
      return answer(name);
    };
  }
  void release() {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  }
};

TEST(ResultCache, CallsWantingARunningQueryWaitForItsOneRun) {
  ResultCache cache({.maxAge = 1h, .maxBytes = 1 << 20});
  HeldRun held;
  constexpr int kCalls = 20;
  std::vector<std::future<ResultCache::Answer>> answers;
  for (int i = 0; i < kCalls; ++i)
    answers.push_back(std::async(std::launch::async, [&] { return cache.get("k", {}, held.of("shared")); }));
  ASSERT_TRUE(eventually([&] { return cache.counts().joins == kCalls - 1; }));
  held.release();
  std::shared_ptr<const QueryRun> first;
  int misses = 0;
  for (auto& f : answers) {
    const auto a = f.get();
    if (a.outcome == CacheOutcome::Miss) ++misses;
    if (!first) first = a.run;
    EXPECT_EQ(a.run, first) << "every call gets the same answer";
    EXPECT_EQ(nameOf(a), "shared");
  }
  EXPECT_EQ(misses, 1);
  EXPECT_EQ(held.runs.load(), 1);
  EXPECT_EQ(cache.get("k", {}, held.of("later")).outcome, CacheOutcome::Hit);
}

TEST(ResultCache, ARunGoesOnWhileAnyCallWaitsAndStopsWhenNoneDoes) {
  ResultCache cache({.maxAge = 1h, .maxBytes = 1 << 20});
  HeldRun held;
  std::stop_source starter, joiner;
  auto started = std::async(std::launch::async, [&] { return cache.get("k", starter.get_token(), held.of("a")); });
  ASSERT_TRUE(eventually([&] { return held.runs.load() == 1; }));
  auto joined = std::async(std::launch::async, [&] { return cache.get("k", joiner.get_token(), held.of("b")); });
  ASSERT_TRUE(eventually([&] { return cache.counts().joins == 1; }));

  starter.request_stop();  // the joiner still waits: the run goes on
  held.release();
  EXPECT_EQ(nameOf(joined.get()), "a");
  EXPECT_FALSE(started.get().run->error);
  EXPECT_FALSE(held.stopped.load());

  // Now every caller of a second run goes away: the run is stopped, nothing is kept, and the
  // next call starts afresh.
  HeldRun second;
  std::stop_source one, two;
  auto first = std::async(std::launch::async, [&] { return cache.get("k2", one.get_token(), second.of("x")); });
  ASSERT_TRUE(eventually([&] { return second.runs.load() == 1; }));
  auto other = std::async(std::launch::async, [&] { return cache.get("k2", two.get_token(), second.of("y")); });
  ASSERT_TRUE(eventually([&] { return cache.counts().joins == 2; }));
  two.request_stop();
  const auto left = other.get();
  ASSERT_TRUE(left.run->error);
  EXPECT_EQ(left.run->error->text(), "context canceled");
  EXPECT_FALSE(second.stopped.load()) << "the starter still waits";
  one.request_stop();
  EXPECT_TRUE(first.get().run->error);
  EXPECT_TRUE(second.stopped.load());
  CountingRun fresh;
  EXPECT_EQ(cache.get("k2", {}, fresh.of("z")).outcome, CacheOutcome::Miss);
  EXPECT_EQ(fresh.runs.load(), 1);
}

TEST(ResultCache, ARunThatThrowsFailsItsWaitersAndLeavesTheKeyUsable) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    std::string_view waiterError;
  };
  const Case cases[] = {
      {"out of memory", [] { throw std::bad_alloc(); }, kOutOfMemoryText},
      {"anything else", [] { throw std::runtime_error("vector::reserve"); }, kRunFailedText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResultCache cache({.maxAge = 1h, .maxBytes = 1 << 20});
    std::atomic<bool> started{false};
    auto thrower = std::async(std::launch::async, [&] {
      return cache.get("k", {}, [&](const std::stop_token&) -> QueryRun {
        started = true;
        // Throws only once the other call waits for this run.
        while (cache.counts().joins == 0) std::this_thread::yield();
        c.raise();
        return {};
      });
    });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    std::stop_source never;
    const auto joined = cache.get("k", never.get_token(), [](const std::stop_token&) -> QueryRun {
      ADD_FAILURE() << "joins the running query";
      return {};
    });
    EXPECT_ANY_THROW(thrower.get());
    EXPECT_EQ(joined.outcome, CacheOutcome::Joined);
    ASSERT_TRUE(joined.run->error);
    EXPECT_EQ(joined.run->error->text(), c.waiterError);

    CountingRun run;
    const auto next = cache.get("k", never.get_token(), run.of("next"));
    EXPECT_EQ(next.outcome, CacheOutcome::Miss);
    EXPECT_EQ(nameOf(next), "next");
    EXPECT_EQ(cache.get("k", {}, run.of("again")).outcome, CacheOutcome::Hit);
    EXPECT_EQ(run.runs.load(), 1);
  }
}

}  // namespace
}  // namespace plugin
