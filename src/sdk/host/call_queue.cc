#include "sdk/host/call_queue.h"

#include <pthread.h>

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>

namespace sdk {

struct CallQueue::Entry {
  // Wakes the keeper when a waiting call's caller gives up. Takes the lock only to order the
  // wake-up after the keeper's look at the queue, so it must never run with the lock held.
  struct Wake {
    CallQueue* queue;
    void operator()() const noexcept {
      { std::lock_guard lock(queue->mu_); }
      queue->keeperWake_.notify_one();
    }
  };

  Call call;
  std::chrono::steady_clock::time_point queued;
  std::chrono::steady_clock::time_point deadline;
  std::optional<std::stop_callback<Wake>> onCancel;
};

CallQueue::CallQueue(CallQueueOptions options)
    : options_([&] {
        options.maxRunning = std::max<size_t>(options.maxRunning, 1);
        return options;
      }()),
      groupLimit_(std::max<size_t>(1, options_.maxRunning * std::min<size_t>(options_.groupSharePercent, 100) / 100)),
      keeper_([this] { keep(); }) {}

CallQueue::~CallQueue() {
  stop();
  keeper_.join();
}

void CallQueue::submit(Call call) {
  auto entry = std::make_shared<Entry>();
  entry->call = std::move(call);
  entry->queued = std::chrono::steady_clock::now();
  entry->deadline = entry->queued + options_.queueTimeout;
  // Registered before taking the lock: for a source stopped already it runs here and now.
  entry->onCancel.emplace(entry->call.source.get_token(), Entry::Wake{this});
  {
    std::lock_guard lock(mu_);
    if (!stopping_ && !refusing_) {
      queue_.push_back(entry);
      // Idle workers take what they are woken for; more runnable calls than that need a new
      // worker. A call of a group at its limit waits for one of that group to end.
      if (runningOf(entry->call.group) < groupLimit_) {
        size_t runnable = 0;
        for (const EntryPtr& e : queue_) runnable += runningOf(e->call.group) < groupLimit_ ? 1 : 0;
        if (runnable <= idle_) {
          workReady_.notify_one();
        } else if (alive_ < options_.maxRunning) {
          startWorker();
        }
      }
      keeperWake_.notify_one();  // its deadline may be the next one
      return;
    }
  }
  entry->onCancel.reset();
  entry->call.refuse(Refused{Refusal::ShuttingDown});
}

size_t CallQueue::runningOf(const std::string& group) const {
  const auto it = runningByGroup_.find(group);
  return it == runningByGroup_.end() ? 0 : it->second;
}

std::deque<CallQueue::EntryPtr>::iterator CallQueue::nextRunnable() {
  auto best = queue_.end();
  size_t fewest = groupLimit_;
  for (auto it = queue_.begin(); it != queue_.end() && fewest > 0; ++it) {
    const size_t running = runningOf((*it)->call.group);
    if (running < fewest) {
      fewest = running;
      best = it;
    }
  }
  return best;
}

CallQueue::Refused CallQueue::refusal(const Entry& entry, Refusal why) const {
  return Refused{why,
                 std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - entry.queued),
                 runningOf(entry.call.group), running_.size(), groupLimit_};
}

void CallQueue::startWorker() {
  try {
    workers_.emplace_back([this] { work(); });
    ++alive_;
  } catch (const std::system_error&) {
    // No thread to be had now: the call waits for a running worker, or for its deadline.
  } catch (const std::bad_alloc&) {
  }
}

void CallQueue::work() {
  ::pthread_setname_np(::pthread_self(), kWorkerThreadName);
  std::unique_lock lock(mu_);
  for (;;) {
    if (stopping_) break;  // what still waits is the keeper's to refuse
    auto next = nextRunnable();
    if (next == queue_.end()) {
      ++idle_;
      const bool woken = workReady_.wait_for(lock, options_.idleThreadTimeout,
                                             [this] { return stopping_ || nextRunnable() != queue_.end(); });
      --idle_;
      if (!woken) break;
      continue;
    }
    EntryPtr entry = std::move(*next);
    queue_.erase(next);
    const std::string group = entry->call.group;
    ++runningByGroup_[group];
    running_.push_front(entry->call.source);
    const auto mine = running_.begin();
    const Refused cancelled = refusal(*entry, Refusal::Cancelled);
    lock.unlock();

    entry->onCancel.reset();  // outside the lock: a Wake running elsewhere is waited for
    try {
      if (entry->call.source.stop_requested()) {
        entry->call.refuse(cancelled);
      } else {
        entry->call.run();
      }
    } catch (...) {
      // Calls guard themselves; a worker outlives whatever one let through.
    }
    entry.reset();

    lock.lock();
    running_.erase(mine);
    if (const auto it = runningByGroup_.find(group); it != runningByGroup_.end() && --it->second == 0)
      runningByGroup_.erase(it);
    if (running_.empty()) drained_.notify_all();
  }
  --alive_;
  ended_.push_back(std::this_thread::get_id());
  keeperWake_.notify_one();
}

void CallQueue::keep() {
  ::pthread_setname_np(::pthread_self(), "call-queue");
  std::unique_lock lock(mu_);
  for (;;) {
    std::vector<std::thread> finished;
    for (const std::thread::id id : ended_) {
      const auto it = std::find_if(workers_.begin(), workers_.end(), [&](const std::thread& t) { return t.get_id() == id; });
      if (it == workers_.end()) continue;
      finished.push_back(std::move(*it));
      workers_.erase(it);
    }
    ended_.clear();

    std::vector<std::pair<EntryPtr, Refused>> refused;
    const auto now = std::chrono::steady_clock::now();
    for (auto it = queue_.begin(); it != queue_.end();) {
      std::optional<Refusal> why;
      if ((*it)->call.source.stop_requested()) {
        why = Refusal::Cancelled;
      } else if (stopping_) {
        why = Refusal::ShuttingDown;
      } else if ((*it)->deadline <= now) {
        why = Refusal::TimedOut;
      }
      if (!why) {
        ++it;
        continue;
      }
      refused.emplace_back(*it, refusal(**it, *why));
      it = queue_.erase(it);
    }
    if (!refused.empty() && queue_.empty() && running_.empty()) drained_.notify_all();

    if (!finished.empty() || !refused.empty()) {
      const bool nowIdle = !finished.empty() && alive_ == 0 && queue_.empty() && !stopping_;
      lock.unlock();
      for (std::thread& t : finished) t.join();
      if (nowIdle && options_.onIdle) {
        try {
          options_.onIdle();
        } catch (...) {
        }
      }
      for (auto& [entry, why] : refused) {
        entry->onCancel.reset();
        try {
          entry->call.refuse(why);
        } catch (...) {
        }
      }
      refused.clear();
      lock.lock();
      continue;
    }
    if (stopping_ && alive_ == 0 && workers_.empty()) return;
    // One timeout for all, so the oldest waiting call has the next deadline.
    if (queue_.empty()) {
      keeperWake_.wait(lock);
    } else {
      // A copy: a worker may take (and free) that call while this waits.
      const auto next = queue_.front()->deadline;
      keeperWake_.wait_until(lock, next);
    }
  }
}

void CallQueue::cancelAll() {
  std::vector<std::stop_source> sources;
  {
    std::lock_guard lock(mu_);
    refusing_ = true;
    for (const EntryPtr& e : queue_) sources.push_back(e->call.source);
    sources.insert(sources.end(), running_.begin(), running_.end());
  }
  for (std::stop_source& s : sources) s.request_stop();
}

void CallQueue::stop() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  workReady_.notify_all();
  keeperWake_.notify_all();
  drained_.wait(lock, [this] { return queue_.empty() && running_.empty(); });
}

CallQueue::Counts CallQueue::counts() const {
  std::lock_guard lock(mu_);
  return Counts{running_.size(), queue_.size(), alive_};
}

}  // namespace sdk
