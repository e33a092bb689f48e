#pragma once
// The process's one bounded set of helper threads, for work a call spreads over threads and joins
// before it goes on: the queries of one data request side by side, a large body parsed in parts,
// a large table filled by column groups.
//   common::WorkerPool workers({.threads = common::WorkerPool::threadsFor(cores, callSlots)});
//   workers.forkJoin(queries.size(), kMaxQueriesAtOnce, [&](size_t i) { out[i] = run(i); });
// forkJoin runs task(0) .. task(count - 1) and returns once all have ended. The calling thread
// takes part (task 0 is always its own, then it takes the next one not yet taken, as the helpers
// do), so a call never waits for a worker: when every worker is busy, or the caller is itself a
// worker inside another forkJoin, the caller runs the tasks alone and the outcome is the same. The
// tasks must touch disjoint data and must not wait for one another. An exception a task throws
// (out of memory) is rethrown to the caller once every task has ended (the first one only); the
// other tasks still run. forkJoin needs no memory of its own.
//
// Lives in common, not in the host framework: it knows nothing of calls or Grafana, and the
// results path of the data source (which sees no host layer) uses it as much as the handlers do.
// main() makes the one pool of the process and hands it to the data source as an option (see
// ProcessDefault below for the code that is not handed one yet).
//
// Workers start as work asks for them, up to options.threads, and one idle for
// options.idleThreadTimeout ends: each thread's stack is reserved address space (8 MB by
// default, a good part of a 32-bit ARM process's 3 GB) and its allocator caches hold memory, and
// an idle plugin should hold neither; starting one again costs tens of microseconds against the
// hundreds of milliseconds of the work worth spreading. Thread-safe; mu_ guards every member but
// the options.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace common {

// The name of a worker thread, as /proc/PID/task/*/comm shows it.
inline constexpr const char* kPoolThreadName = "pool-worker";

struct WorkerPoolOptions {
  size_t threads = 1;  // workers at most, besides the callers; 0 runs every task on its caller
  std::chrono::milliseconds idleThreadTimeout{2'000};
};

class WorkerPool {
 public:
  // Workers for a process running at most `callSlots` calls at once on `cores` processors: as
  // many as the call slots, so that the helpers of all calls together never outnumber the calls
  // the operator allows (the calls' threads and their helpers stay within twice the slots,
  // whatever the requests ask for), and at least one per processor beside the caller's, so that
  // one large query can still use every core when few calls are allowed.
  static size_t threadsFor(size_t cores, size_t callSlots);

  explicit WorkerPool(WorkerPoolOptions options);
  // Every forkJoin must have returned; returns once every worker has left.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs task(0) .. task(count - 1), at most `maxAtOnce` (at least 1) at the same time, the
  // calling thread one of them; see above.
  template <class Task>
  void forkJoin(size_t count, size_t maxAtOnce, const Task& task) {
    Job job(count, maxAtOnce, [](const void* t, size_t i) { (*static_cast<const Task*>(t))(i); }, &task);
    run(job);
  }
  template <class Task>
  void forkJoin(size_t count, const Task& task) {
    forkJoin(count, count, task);
  }

  size_t maxThreads() const { return options_.threads; }
  // Workers alive now.
  size_t threads() const;

  // The pool of code no pool is handed to: the one a ProcessDefault names while it lives (main()
  // names the process's pool), else one of a few workers made on first use (tests, tools).
  static WorkerPool& processDefault();
  class ProcessDefault {
   public:
    explicit ProcessDefault(WorkerPool& pool);
    ~ProcessDefault();
    ProcessDefault(const ProcessDefault&) = delete;
    ProcessDefault& operator=(const ProcessDefault&) = delete;
  };

 private:
  // One forkJoin in progress, on its caller's stack; while helpers may still join it, it is in
  // the pool's list of open jobs.
  struct Job {
    Job(size_t count, size_t maxAtOnce, void (*call)(const void*, size_t), const void* task)
        : count(count), maxAtOnce(maxAtOnce), call(call), task(task) {}
    const size_t count;
    const size_t maxAtOnce;
    void (*const call)(const void*, size_t);
    const void* const task;
    std::atomic<size_t> next{1};  // the next task not yet taken; task 0 is the caller's
    // Guarded by the pool's mu_:
    size_t helpersWanted = 0;  // helpers that may still join
    size_t helpersActive = 0;  // helpers running its tasks now
    std::exception_ptr thrown;
    std::condition_variable helpersDone;  // helpersActive fell to 0
    bool listed = false;                  // in the open-job list
    Job* before = nullptr;
    Job* after = nullptr;
  };

  void run(Job& job);
  // Runs the job's tasks not yet taken until none is left; the first exception, if any.
  static std::exception_ptr drain(Job& job, std::exception_ptr thrown = nullptr) noexcept;
  void work(size_t slot);
  void open(Job& job);   // with mu_ held
  void close(Job& job);  // with mu_ held; leaves the list, if it is still there
  void startWorkers();   // with mu_ held

  const WorkerPoolOptions options_;
  mutable std::mutex mu_;
  std::condition_variable workReady_;  // a job opened, or the pool stops
  std::condition_variable allEnded_;   // the last worker left
  Job* first_ = nullptr;               // open jobs, oldest first
  Job* last_ = nullptr;
  size_t wanted_ = 0;                  // helpersWanted of every open job
  size_t alive_ = 0;                   // workers started and not yet left
  size_t idle_ = 0;                    // of those, not running a job
  bool stopping_ = false;
  // options.threads, a worker's thread in each busy one; a worker leaving detaches its own, as
  // nothing is left to join it then (it touches nothing of the pool once it has let go of mu_).
  std::vector<std::thread> slots_;
  std::vector<size_t> freeSlots_;
};

}  // namespace common
