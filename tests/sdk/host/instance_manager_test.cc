/*
 * Checks the per-data-source instance cache, and the call functions layered on it, inside the test
 * process. Tests describe a data source with a PluginContext, ask an InstanceManager for its
 * instance, and judge reuse by comparing the returned pointers and by counters that the factory
 * keeps. A CountingFactory or FakeClock is reached through raw pointers captured in lambdas, so it
 * is declared before the manager and outlives it. Disposal is observed by dropping the test's own
 * references, since an instance is disposed once nothing holds it.
 */
#include "sdk/host/instance_manager.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using sdk::CallFailure;
using sdk::HealthStatus;
using sdk::Instance;
using sdk::PluginContext;
using Settings = sdk::DataSourceInstanceSettings;
using Made = common::Result<Instance>;

// Sets just the three inputs the tests vary: the id, the update time and the config. The rest of
// the context keeps its defaults, so two contexts built from equal arguments are equal for the
// cache as well.
PluginContext contextFor(int64_t id, int64_t lastUpdatedMS, std::map<std::string, std::string> config = {}) {
  PluginContext c;
  c.dataSourceInstanceSettings.emplace();
  c.dataSourceInstanceSettings->id = id;
  c.dataSourceInstanceSettings->lastUpdatedMS = lastUpdatedMS;
  c.grafanaConfig = std::move(config);
  return c;
}

// A factory that counts its runs and the disposals of what it made; each instance answers health
// checks with its serial number.
struct CountingFactory {
  // Doubles as the source of serial numbers: the first instance gets 1. A run that fails returns
  // before the increment and is not counted.
  std::atomic<int> made{0};
  std::atomic<int> disposed{0};
  // Read afresh on each run through the captured pointer, so a test can switch failure on and off
  // after the manager has been built.
  std::string failWith;  // non-empty: the factory fails with this text

  // The returned function and the dispose hook of each instance capture `this`. The
  // CountingFactory must therefore stay in place until the manager and the last instance are gone.
  sdk::InstanceFactory factory() {
    return [this](const Settings&, const PluginContext&) -> Made {
      if (!failWith.empty()) return common::fail(failWith);
      const int serial = ++made;
      Instance in;
      in.checkHealth = [serial](sdk::CheckHealthRequest) -> common::Result<sdk::CheckHealthResult> {
        return sdk::CheckHealthResult{HealthStatus::Ok, std::to_string(serial), {}};
      };
      // Runs when the instance is let go by its last holder, which may be the manager or a test
      // variable. That makes `disposed` a record of when references really ended.
      in.dispose = [this] { ++disposed; };
      return in;
    };
  }
};

TEST(InstanceManager, ReusesTheInstanceWhileSettingsAndConfigStayTheSame) {
  CountingFactory f;
  sdk::InstanceManager instances(f.factory());
  auto a = instances.get(contextFor(1, 100, {{"GF_APP_URL", "http://g"}}));
  auto b = instances.get(contextFor(1, 100, {{"GF_APP_URL", "http://g"}}));
  ASSERT_TRUE(a && b);
  // Both sides are shared pointers, so this compares addresses: the same object came back, not an
  // equal one.
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(f.made, 1);
}

TEST(InstanceManager, MakesOneInstancePerDataSourceAndTenant) {
  CountingFactory f;
  sdk::InstanceManager instances(f.factory());
  auto one = instances.get(contextFor(1, 100));
  auto two = instances.get(contextFor(2, 100));
  // Same id and update time as the first call, so the tenant is the one thing that can tell the
  // two apart.
  auto oneOtherTenant = instances.get(contextFor(1, 100), "tenant-b");
  ASSERT_TRUE(one && two && oneOtherTenant);
  EXPECT_NE(*one, *two);
  EXPECT_NE(*one, *oneOtherTenant);
  EXPECT_EQ(f.made, 3);
}

TEST(InstanceManager, ReplacesTheInstanceWhenSettingsTimeOrConfigChanges) {
  struct Case {
    const char* name;
    PluginContext next;
  };
  // Each case differs from the starting context (id 1, time 100, k=v) in one respect, so a failure
  // points at the part of the comparison that missed it.
  const Case cases[] = {
      {"settings saved again", contextFor(1, 101, {{"k", "v"}})},
      {"config value changed", contextFor(1, 100, {{"k", "w"}})},
      {"config key added", contextFor(1, 100, {{"k", "v"}, {"k2", "v"}})},
      {"config gone", contextFor(1, 100)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new factory and manager per case start the counters at zero. Carried over, they would make
    // the expected 2 and 1 wrong from the second case on.
    CountingFactory f;
    sdk::InstanceManager instances(f.factory());
    auto old = instances.get(contextFor(1, 100, {{"k", "v"}}));
    auto fresh = instances.get(c.next);
    ASSERT_TRUE(old && fresh);
    EXPECT_NE(*old, *fresh);
    EXPECT_EQ(f.made, 2);
    // The old instance is still in use here (`old`), so it is not disposed yet.
    EXPECT_EQ(f.disposed, 0);
    // Clears the shared pointer inside the result. The manager had already swapped in the new
    // instance, so this was the last reference and disposal happens right here.
    old->reset();
    EXPECT_EQ(f.disposed, 1);
    // `fresh` is still held, so a newly made instance could not share its address: equality proves
    // the replacement was cached.
    EXPECT_EQ(*instances.get(c.next), *fresh);
  }
}

TEST(InstanceManager, DisposesASupersededInstanceOnlyAfterItsLastCallReturns) {
  CountingFactory f;
  sdk::InstanceManager instances(f.factory());
  {
    auto running = *instances.get(contextFor(1, 100));  // a call still running on the old one
    // The returned pointer dies with this statement, which leaves the cache as the sole holder of
    // the second instance.
    ASSERT_TRUE(instances.get(contextFor(1, 200)));
    EXPECT_EQ(f.disposed, 0);
    auto health = running->checkHealth({});
    // Serial 1 shows that the replaced instance still answers for the call that holds it.
    EXPECT_EQ(health->message, "1");
  }
  // Leaving the block dropped the last reference to instance 1. Instance 2 is still cached, so the
  // count is 1 and not 2.
  EXPECT_EQ(f.disposed, 1);
}

TEST(InstanceManager, AnswersACallWithOlderSettingsFromAnInstanceOfItsOwn) {
  CountingFactory f;
  sdk::InstanceManager instances(f.factory());
  auto newer = instances.get(contextFor(1, 200));
  ASSERT_TRUE(newer);
  {
    // Time 100 is older than the cached 200, so the manager builds a second instance for this call
    // without putting it in the cache. Caching it would make old and new calls evict each other in
    // turn.
    auto stale = instances.get(contextFor(1, 100));  // sent before the data source was saved
    ASSERT_TRUE(stale);
    EXPECT_NE(*stale, *newer);
    EXPECT_EQ((*stale)->checkHealth({})->message, "2");
  }
  EXPECT_EQ(f.disposed, 1) << "the stale call's own instance goes with it";
  auto again = instances.get(contextFor(1, 200));
  EXPECT_EQ(*again, *newer) << "the newer instance stays";
  // One run for time 200 and one for the stale call; the last lookup was served from the cache.
  EXPECT_EQ(f.made, 2);
}

// A clock tests move by hand.
struct FakeClock {
  std::atomic<std::chrono::steady_clock::rep> ticks{0};
  // The returned function reads `ticks` through `this`, so the clock must outlive any manager that
  // was given it.
  std::function<std::chrono::steady_clock::time_point()> function() {
    return [this] { return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks.load())); };
  }
  void advance(std::chrono::steady_clock::duration d) { ticks += d.count(); }
};

TEST(InstanceManager, LetsGoOfInstancesNoCallHasUsedForAWhile) {
  using namespace std::chrono_literals;
  CountingFactory f;
  FakeClock clock;
  // Timeline in minutes: all three are fetched at 0 and data source 2 again at 20. At 20 nothing
  // has been idle for 30. At 30 data source 1 has reached the limit exactly, which is enough. At
  // 50 data source 2 has been idle since 20 and goes too.
  sdk::InstanceManager instances(f.factory(), {.idleAfter = 30min, .now = clock.function()});
  auto one = *instances.get(contextFor(1, 100));
  auto two = *instances.get(contextFor(2, 100));
  auto three = *instances.get(contextFor(3, 100));
  one.reset();
  two.reset();  // `three` stays held: a call still running on it
  clock.advance(20min);
  ASSERT_TRUE(instances.get(contextFor(2, 100)));  // used again: not idle
  EXPECT_EQ(instances.evictIdle(), 0u);
  clock.advance(10min);
  EXPECT_EQ(instances.evictIdle(), 1u);
  EXPECT_EQ(f.disposed, 1) << "data source 1's instance is released";
  clock.advance(20min);
  EXPECT_EQ(instances.evictIdle(), 1u) << "data source 2's, now idle too; 3's is still in use";
  EXPECT_EQ(f.disposed, 2);
  three.reset();
  // No time passes between the release and this call, yet the instance goes at once: idleness
  // counts from the last get, not from when the caller let go.
  EXPECT_EQ(instances.evictIdle(), 1u);
  EXPECT_EQ(f.disposed, 3);
  // Three instances were made before, so serial 4 proves that the evicted one was not brought
  // back.
  EXPECT_EQ((*instances.get(contextFor(1, 100)))->checkHealth({})->message, "4") << "made afresh";
}

TEST(InstanceManager, DoesNotCacheAFactoryFailure) {
  CountingFactory f;
  sdk::InstanceManager instances(f.factory());
  auto good = instances.get(contextFor(1, 100));
  f.failWith = "bad settings";
  // The newer time asks for a replacement, and the factory's error text comes back unchanged.
  auto failed = instances.get(contextFor(1, 200));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "bad settings");
  // The old instance stays cached for its own settings; the new settings try the factory again.
  EXPECT_EQ(*instances.get(contextFor(1, 100)), *good);
  f.failWith.clear();
  auto retried = instances.get(contextFor(1, 200));
  ASSERT_TRUE(retried);
  // The factory ran three times, but the failed run returned before it was counted.
  EXPECT_EQ(f.made, 2);
}

TEST(InstanceManager, FailsCallsWithoutDataSourceSettings) {
  CountingFactory f;
  sdk::InstanceManager instances(f.factory());
  auto r = instances.get(PluginContext{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "data source instance settings cannot be nil");
  // The missing settings are noticed before the factory is reached, so it never sees an absent
  // data source.
  EXPECT_EQ(f.made, 0);
}

TEST(InstanceManager, TurnsAThrowingFactoryIntoAnError) {
  sdk::InstanceManager instances([](const Settings&, const PluginContext&) -> Made {
    throw std::runtime_error("boom");
  });
  auto r = instances.get(contextFor(1, 1));
  ASSERT_FALSE(r);
  // An exception gets a prefix in front of its text, whereas an error that the factory returns is
  // passed on as it is.
  EXPECT_EQ(r.error().text(), "failed to create the data source instance: boom");
  EXPECT_FALSE(instances.get(contextFor(1, 1)));  // not stuck: the next call runs the factory again
}

TEST(InstanceManager, RunsTheFactoryOnceForConcurrentFirstCalls) {
  constexpr int kThreads = 16;
  std::atomic<int> made{0};
  // The count must equal the number of threads: the latch opens when the last one arrives, so a
  // larger count would leave all of them waiting forever.
  std::latch started(kThreads);
  sdk::InstanceManager instances([&](const Settings&, const PluginContext&) -> Made {
    ++made;
    return Instance{};
  });
  // One slot per thread, so the writes need no lock; joining the threads makes them visible to the
  // checks below.
  std::vector<std::shared_ptr<const Instance>> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      started.arrive_and_wait();
      auto r = instances.get(contextFor(9, 1));
      if (r) got[static_cast<size_t>(i)] = *r;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(made, 1);
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  // Needed beside the loop above, which would also pass if each call had failed and left its slot
  // null.
  EXPECT_NE(got[0], nullptr);
}

TEST(InstanceManager, LetsCallsRunWhileAnotherDataSourceIsBeingCreated) {
  std::mutex gate;
  gate.lock();  // holds the factory for data source 1 until the end of the test
  // Tells the main thread that the factory for data source 1 is really running, so the call for
  // data source 2 overlaps with it.
  std::atomic<bool> blockedStarted{false};
  sdk::InstanceManager instances([&](const Settings& s, const PluginContext&) -> Made {
    if (s.id == 1) {
      blockedStarted = true;
      std::lock_guard wait(gate);
    }
    return Instance{};
  });
  std::thread slow([&] { (void)instances.get(contextFor(1, 1)); });
  while (!blockedStarted) std::this_thread::yield();
  // A non-fatal check on purpose of control flow: returning here would skip the unlock and destroy
  // a thread that is still joinable, which ends the program.
  EXPECT_TRUE(instances.get(contextFor(2, 1)));  // would hang if the cache were locked during creation
  // Must come before the join, because the slow thread cannot finish until it gets the mutex.
  gate.unlock();
  slow.join();
}

TEST(InstanceCalls, SurfaceFactoryFailuresPerCallKind) {
  CountingFactory f;
  f.failWith = "settings are broken";
  sdk::InstanceManager instances(f.factory());

  // A health check reports a factory failure as a completed call with status Error, while the
  // query and resource calls below fail as calls.
  auto health = sdk::checkHealth(instances, sdk::CheckHealthRequest{contextFor(1, 1), {}}, "");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, HealthStatus::Error);
  EXPECT_EQ(health->message, "settings are broken");

  auto data = sdk::queryData(instances, sdk::QueryDataRequest{contextFor(1, 1), {}, {}}, "");
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().kind, CallFailure::Failed);
  EXPECT_EQ(data.error().message, "settings are broken");

  auto resource = sdk::callResource(instances, sdk::CallResourceRequest{contextFor(1, 1), "x", "GET", "x", {}, {}}, "");
  ASSERT_FALSE(resource);
  EXPECT_EQ(resource.error().message, "settings are broken");
}

TEST(InstanceCalls, AnswerUnimplementedForOperationsTheInstanceLacks) {
  sdk::InstanceManager instances([](const Settings&, const PluginContext&) -> Made {
    return Instance{};
  });
  auto health = sdk::checkHealth(instances, sdk::CheckHealthRequest{contextFor(1, 1), {}}, "");
  // Unlike a factory failure, a missing handler fails the health call itself, so the caller can
  // tell "not offered" from "unhealthy".
  ASSERT_FALSE(health);
  EXPECT_EQ(health.error().kind, CallFailure::Unimplemented);
  EXPECT_EQ(health.error().message, "unimplemented");
  EXPECT_EQ(sdk::queryData(instances, sdk::QueryDataRequest{contextFor(1, 1), {}, {}}, "").error().kind,
            CallFailure::Unimplemented);
}

TEST(InstanceCalls, PassHandlerErrorsOnAsCallFailures) {
  sdk::InstanceManager instances([](const Settings&, const PluginContext&) -> Made {
    Instance in;
    in.checkHealth = [](sdk::CheckHealthRequest) -> common::Result<sdk::CheckHealthResult> { return common::fail("no"); };
    return in;
  });
  auto health = sdk::checkHealth(instances, sdk::CheckHealthRequest{contextFor(1, 1), {}}, "");
  ASSERT_FALSE(health);
  // An error returned by the handler fails the call, although the same operation turns a factory
  // error into an Error status.
  EXPECT_EQ(health.error().kind, CallFailure::Failed);
  EXPECT_EQ(health.error().message, "no");
}

TEST(InstanceFrom, WiresTheOperationsTheTypeHas) {
  struct HealthOnly {
    common::Result<sdk::CheckHealthResult> CheckHealth(const sdk::CheckHealthRequest&) const {
      return sdk::CheckHealthResult{HealthStatus::Ok, "fine", {}};
    }
  };
  // The object is held as pointer to const, so CheckHealth has to be a const method. Operations
  // the type lacks leave their function empty, which tests as false.
  const Instance in = sdk::instanceFrom(std::make_shared<const HealthOnly>());
  EXPECT_TRUE(in.checkHealth);
  EXPECT_FALSE(in.queryData);
  EXPECT_FALSE(in.callResource);
  EXPECT_FALSE(in.dispose);
  EXPECT_EQ(in.checkHealth({})->message, "fine");
}

}  // namespace
