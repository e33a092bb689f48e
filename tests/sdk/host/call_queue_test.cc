// The call queue: no more calls run at once than its bound, the rest wait in arrival order, and a
// waiting call is refused, not run, when its caller gives up, its wait runs out or the queue stops.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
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

CallQueue::Call call(Outcomes& out, std::string id, Gate* gate = nullptr, std::stop_source source = {}) {
  return CallQueue::Call{source,
                         [&out, id, gate] {
                           out.add("run " + id);
                           if (gate) gate->pass();
                         },
                         [&out, id](Refusal r) { out.add(std::string(name(r)) + " " + id); }};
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
                [&](Refusal r) { out.add(std::string(name(r)) + " long"); }});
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
