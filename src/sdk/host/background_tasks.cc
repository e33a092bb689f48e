#include "sdk/host/background_tasks.h"

#include <pthread.h>

#include <new>
#include <system_error>
#include <utility>

namespace sdk {

BackgroundTasks::BackgroundTasks(BackgroundTasksOptions options) : options_(options) {}

BackgroundTasks::~BackgroundTasks() { shutdown(std::chrono::steady_clock::now()); }

bool BackgroundTasks::post(Task task) {
  std::lock_guard lock(mu_);
  if (closed_ || queue_.size() >= options_.maxQueued) return false;
  // More waiting than idle threads to take them: one more thread, while there may be.
  if (queue_.size() >= idle_ && threads_.size() < options_.threads) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
  }
  if (threads_.empty()) return false;
  try {
    queue_.push_back(std::move(task));
  } catch (const std::bad_alloc&) {
    return false;
  }
  ready_.notify_one();
  return true;
}

void BackgroundTasks::work() {
  ::pthread_setname_np(::pthread_self(), "background");
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    ready_.wait(lock, [this] { return !queue_.empty() || closed_; });
    --idle_;
    if (queue_.empty()) return;  // shut down, and nothing left to do
    Task task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    const std::stop_token cut = cut_.get_token();
    lock.unlock();
    try {
      task(cut);
    } catch (...) {
      // Best effort: a failing task is its own loss, not the thread's.
    }
    task = nullptr;  // what it holds goes before the lock is taken again
    lock.lock();
    --running_;
    if (queue_.empty() && running_ == 0) drained_.notify_all();
  }
}

void BackgroundTasks::shutdown(std::chrono::steady_clock::time_point deadline) {
  std::deque<Task> dropped;
  std::vector<std::thread> threads;
  {
    std::unique_lock lock(mu_);
    closed_ = true;
    ready_.notify_all();
    drained_.wait_until(lock, deadline, [this] { return queue_.empty() && running_ == 0; });
    dropped.swap(queue_);
    threads.swap(threads_);
  }
  cut_.request_stop();
  for (std::thread& t : threads) t.join();
}

BackgroundTasks& backgroundTasks() {
  static BackgroundTasks* const tasks = new BackgroundTasks({});
  return *tasks;
}

}  // namespace sdk
