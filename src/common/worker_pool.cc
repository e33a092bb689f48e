/*
 * Spreads a job's tasks over its caller and pool workers through one shared counter. run lists the
 * job, wakes or starts workers and takes tasks itself, then unlists the job and waits for the
 * helpers that joined, because the job lives on the caller's stack. A worker serves the oldest
 * listed job and leaves when idle too long or when the pool stops.
 */
#include "common/worker_pool.h"

#include <pthread.h>

#include <algorithm>
#include <new>
#include <system_error>

namespace common {
namespace {

std::atomic<WorkerPool*> gNamedDefault{nullptr};

}  // namespace

// 8 cores and 4 slots give 7, 2 cores and 4 slots give 4; 0 cores (count unknown) must not wrap
// round.
size_t WorkerPool::threadsFor(size_t cores, size_t callSlots) { return std::max(callSlots, cores > 1 ? cores - 1 : 0); }

WorkerPool::WorkerPool(WorkerPoolOptions options) : options_(options), slots_(options.threads) {
  freeSlots_.reserve(options_.threads);
  for (size_t s = options_.threads; s > 0; --s) freeSlots_.push_back(s - 1);
}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  workReady_.notify_all();
  allEnded_.wait(lock, [&] { return alive_ == 0; });
}

size_t WorkerPool::threads() const {
  std::lock_guard lock(mu_);
  return alive_;
}

void WorkerPool::run(Job& job) {
  if (job.count == 0) return;
  // The caller fills one place: 5 tasks with maxAtOnce 3 want 2 helpers, a single task none.
  const size_t helpers = std::min(job.count, std::max<size_t>(job.maxAtOnce, 1)) - 1;
  const bool helped = helpers > 0 && options_.threads > 0;
  if (helped) {
    std::lock_guard lock(mu_);
    job.helpersWanted = helpers;
    open(job);
    startWorkers();
  }
  if (helped) {
    if (helpers == 1) workReady_.notify_one();
    else workReady_.notify_all();
  }
  // Held back until the helpers are done: unwinding now would destroy a job they still use.
  std::exception_ptr thrown;
  try {
    job.call(job.task, 0);
  } catch (...) {
    thrown = std::current_exception();
  }
  thrown = drain(job, thrown);
  if (helped) {
    // No task is left to take: helpers that have not joined yet never will, and those that did
    // are finishing theirs.
    std::unique_lock lock(mu_);
    close(job);
    job.helpersDone.wait(lock, [&] { return job.helpersActive == 0; });
    if (!thrown) thrown = job.thrown;
  }
  if (thrown) std::rethrow_exception(thrown);
}

std::exception_ptr WorkerPool::drain(Job& job, std::exception_ptr thrown) noexcept {
  // Relaxed order is enough: fetch_add gives each index to one thread, and the helpers' results
  // reach the caller through mu_.
  for (size_t i = job.next.fetch_add(1, std::memory_order_relaxed); i < job.count;
       i = job.next.fetch_add(1, std::memory_order_relaxed)) {
    try {
      job.call(job.task, i);
    } catch (...) {
      if (!thrown) thrown = std::current_exception();
    }
  }
  return thrown;
}

void WorkerPool::work(size_t slot) {
  ::pthread_setname_np(::pthread_self(), kPoolThreadName);
  std::unique_lock lock(mu_);
  for (;;) {
    if (first_ != nullptr) {
      Job& job = *first_;
      --wanted_;
      if (--job.helpersWanted == 0) close(job);
      ++job.helpersActive;
      --idle_;
      lock.unlock();
      const std::exception_ptr thrown = drain(job);
      lock.lock();
      ++idle_;
      if (thrown && !job.thrown) job.thrown = thrown;
      // Under the lock: once its caller sees the count fall, the job (and this variable) goes.
      if (--job.helpersActive == 0) job.helpersDone.notify_one();
      continue;
    }
    if (stopping_) break;
    // False only if the time ran out with no job listed and no stop, so a job opened at the last
    // moment is still served.
    if (!workReady_.wait_for(lock, options_.idleThreadTimeout, [&] { return first_ != nullptr || stopping_; })) break;
  }
  --idle_;
  --alive_;
  // Detached before the slot is free again, since assigning to a joinable std::thread ends the
  // process.
  slots_[slot].detach();
  freeSlots_.push_back(slot);  // never allocates: reserved for every slot
  if (alive_ == 0) allEnded_.notify_all();
}

void WorkerPool::open(Job& job) {
  job.listed = true;
  job.before = last_;
  job.after = nullptr;
  (last_ ? last_->after : first_) = &job;
  last_ = &job;
  wanted_ += job.helpersWanted;
}

void WorkerPool::close(Job& job) {
  // The last wanted helper to join may have unlisted the job before its caller gets here.
  if (!job.listed) return;
  job.listed = false;
  (job.before ? job.before->after : first_) = job.after;
  (job.after ? job.after->before : last_) = job.before;
  wanted_ -= job.helpersWanted;
  job.helpersWanted = 0;
}

void WorkerPool::startWorkers() {
  // Counts over all open jobs: with 3 helpers wanted and 1 worker idle, 2 more start if the limit
  // allows.
  while (idle_ < wanted_ && alive_ < options_.threads && !freeSlots_.empty()) {
    const size_t slot = freeSlots_.back();
    // Without a thread (none left, no memory for one) the callers do the work themselves.
    try {
      // The new worker blocks on mu_, held here, until its slot and the counts are set.
      slots_[slot] = std::thread(&WorkerPool::work, this, slot);
    } catch (const std::system_error&) {
      return;
    } catch (const std::bad_alloc&) {
      return;
    }
    freeSlots_.pop_back();
    ++alive_;
    ++idle_;
  }
}

WorkerPool& WorkerPool::processDefault() {
  if (WorkerPool* named = gNamedDefault.load(std::memory_order_acquire)) return *named;
  // Never destroyed: code running at exit may still use it.
  static WorkerPool& fallback = *new WorkerPool(
      {.threads = threadsFor(std::thread::hardware_concurrency(), 4), .idleThreadTimeout = std::chrono::seconds(2)});
  return fallback;
}

// Pairs with the acquire load in processDefault, so a thread that finds the pool sees it fully
// constructed.
WorkerPool::ProcessDefault::ProcessDefault(WorkerPool& pool) { gNamedDefault.store(&pool, std::memory_order_release); }
WorkerPool::ProcessDefault::~ProcessDefault() { gNamedDefault.store(nullptr, std::memory_order_release); }

}  // namespace common
