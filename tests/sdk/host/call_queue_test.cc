// The call queue: no more calls run at once than its bound, nor more of one group than its share,
// the rest wait their turn, and a waiting call is refused, not run, when its caller gives up, its wait runs out or the queue stops.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sdk/host/call_queue.h"

namespace sdk {
namespace {

using namespace std::chrono_literals;
using Refusal = CallQueue::Refusal;

// A gate the running calls wait at until the test opens it.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// What became of each call, in the order things happened.
struct Outcomes {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> events;

  void add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
    changed.notify_all();
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    return events;
  }
  void waitFor(size_t n) {
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return events.size() >= n; })) << events.size() << " of " << n;
  }
};

const char* name(Refusal r) {
  switch (r) {
    case Refusal::Cancelled: return "cancelled";
    case Refusal::TimedOut: return "timed out";
    case Refusal::ShuttingDown: return "shutting down";
  }
  return "?";
}

// A call of group `group`; by default each call is a group of its own.
CallQueue::Call call(Outcomes& out, std::string id, Gate* gate = nullptr, std::stop_source source = {},
                     std::string group = "") {
  if (group.empty()) group = id;
  return CallQueue::Call{source,
                         [&out, id, gate] {
                           out.add("run " + id);
                           if (gate) gate->pass();
                         },
                         [&out, id](const CallQueue::Refused& r) { out.add(std::string(name(r.why)) + " " + id); },
                         group};
}

void waitUntil(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(done());
}

TEST(CallQueue, RunsAtMostItsBoundAndTheRestInArrivalOrder) {
  for (const size_t bound : {size_t{1}, size_t{3}}) {
    SCOPED_TRACE(bound);
    Outcomes out;
    Gate gate;
    CallQueue queue({.maxRunning = bound, .queueTimeout = 30s, .idleThreadTimeout = 30s});
    for (size_t i = 0; i < bound; ++i) queue.submit(call(out, "first", &gate));
    for (const char* id : {"a", "b", "c"}) queue.submit(call(out, id, bound == 1 ? nullptr : &gate));
    out.waitFor(bound);
    EXPECT_EQ(queue.counts().running, bound);
    EXPECT_EQ(queue.counts().queued, 3u);
    EXPECT_EQ(queue.counts().threads, bound);
    gate.open();
    out.waitFor(bound + 3);
    // With one worker the order of running is the order of arrival.
    if (bound == 1) {
      EXPECT_EQ(out.events, (std::vector<std::string>{"run first", "run a", "run b", "run c"}));
    }
  }
}

TEST(CallQueue, AWaitingCallIsRefusedWhenItsCallerGivesUpOrItsWaitRunsOut) {
  Outcomes out;
  Gate gate;
  CallQueue queue({.maxRunning = 1, .queueTimeout = 100ms, .idleThreadTimeout = 30s});
  std::stop_source abandoned;
  queue.submit(call(out, "busy", &gate));
  out.waitFor(1);
  queue.submit(call(out, "abandoned", nullptr, abandoned));
  queue.submit(call(out, "late"));
  abandoned.request_stop();
  out.waitFor(3);  // both refused while the first still runs
  EXPECT_EQ(out.events[1], "cancelled abandoned");
  EXPECT_EQ(out.events[2], "timed out late");
  gate.open();
  queue.submit(call(out, "next"));
  out.waitFor(4);
  EXPECT_EQ(out.events[3], "run next");
}

TEST(CallQueue, CancelAllStopsRunningCallsAndStopRefusesTheRest) {
  Outcomes out;
  std::atomic<int> stoppedWhileRunning{0};
  CallQueue queue({.maxRunning = 1, .queueTimeout = 30s, .idleThreadTimeout = 30s});
  std::stop_source running;
  queue.submit({running,
                [&, token = running.get_token()] {
                  out.add("run long");
                  while (!token.stop_requested()) std::this_thread::sleep_for(1ms);
                  ++stoppedWhileRunning;
                },
                [&](const CallQueue::Refused& r) { out.add(std::string(name(r.why)) + " long"); },
                "long"});
  out.waitFor(1);
  queue.submit(call(out, "waiting"));
  queue.cancelAll();
  out.waitFor(2);
  EXPECT_EQ(out.events[1], "cancelled waiting");
  queue.submit(call(out, "between"));  // after the cancel, before the stop: refused at once
  out.waitFor(3);
  EXPECT_EQ(out.events[2], "shutting down between");
  queue.stop();
  EXPECT_EQ(stoppedWhileRunning.load(), 1);
  queue.submit(call(out, "after"));
  out.waitFor(4);
  EXPECT_EQ(out.events[3], "shutting down after");
}

// A data source whose calls hang holds at most its share of the workers: another one's calls
// still run, and the hung one's excess waits (and is told so when its wait runs out).
TEST(CallQueue, NoGroupHoldsMoreThanItsShareWhileOthersWait) {
  Outcomes out;
  Gate stuck;
  CallQueue queue({.maxRunning = 4, .queueTimeout = 30s, .groupSharePercent = 50, .idleThreadTimeout = 30s});
  for (const char* id : {"s1", "s2", "s3", "s4"}) queue.submit(call(out, id, &stuck, {}, "stuck"));
  out.waitFor(2);
  queue.submit(call(out, "h1", nullptr, {}, "healthy"));
  queue.submit(call(out, "h2", nullptr, {}, "healthy"));
  out.waitFor(4);
  const auto seen = out.seen();
  EXPECT_EQ(std::set<std::string>(seen.begin() + 2, seen.end()), (std::set<std::string>{"run h1", "run h2"}));
  waitUntil([&] { return queue.counts().running == 2; });  // the healthy calls have returned
  EXPECT_EQ(queue.counts().queued, 2u) << "the stuck group's third and fourth calls wait";
  EXPECT_EQ(out.seen().size(), 4u);
  stuck.open();
  out.waitFor(6);
}

// The next call taken is the oldest of the group running fewest: a group that arrived later is
// not left behind every call of one that came first.
TEST(CallQueue, GroupsTakeTurns) {
  Outcomes out;
  Gate a, b;
  CallQueue queue({.maxRunning = 3, .queueTimeout = 30s, .groupSharePercent = 100, .idleThreadTimeout = 30s});
  queue.submit(call(out, "a1", &a, {}, "a"));
  queue.submit(call(out, "a2", &a, {}, "a"));
  queue.submit(call(out, "b1", &b, {}, "b"));
  out.waitFor(3);
  queue.submit(call(out, "a3", &a, {}, "a"));
  queue.submit(call(out, "b2", &b, {}, "b"));
  b.open();  // b1's slot frees with a2 and a1 still running: b2 goes first, though a3 came first
  out.waitFor(4);
  EXPECT_EQ(out.seen()[3], "run b2");
  a.open();
  out.waitFor(5);
}

TEST(CallQueue, ATimedOutCallIsToldHowBusyItsGroupWas) {
  Gate gate;
  Outcomes out;
  CallQueue queue({.maxRunning = 4, .queueTimeout = 100ms, .groupSharePercent = 50, .idleThreadTimeout = 30s});
  for (const char* id : {"s1", "s2"}) queue.submit(call(out, id, &gate, {}, "stuck"));
  out.waitFor(2);
  std::promise<CallQueue::Refused> refused;
  queue.submit({{}, [] {}, [&](const CallQueue::Refused& r) { refused.set_value(r); }, "stuck"});
  const CallQueue::Refused r = refused.get_future().get();
  EXPECT_EQ(r.why, Refusal::TimedOut);
  EXPECT_GE(r.waited, 100ms);
  EXPECT_EQ(r.groupRunning, 2u);
  EXPECT_EQ(r.groupLimit, 2u);
  EXPECT_EQ(r.running, 2u);
  gate.open();
}

TEST(CallQueue, IdleWorkersEnd) {
  Outcomes out;
  CallQueue queue({.maxRunning = 4, .queueTimeout = 30s, .idleThreadTimeout = 20ms});
  for (int i = 0; i < 4; ++i) queue.submit(call(out, std::to_string(i)));
  out.waitFor(4);
  waitUntil([&] { return queue.counts().threads == 0; });
  queue.submit(call(out, "again"));
  out.waitFor(5);
  EXPECT_EQ(out.events[4], "run again");
}

}  // namespace
}  // namespace sdk
