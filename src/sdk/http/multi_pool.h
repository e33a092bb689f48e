#pragma once
// The connections of one HTTP client, kept in idle libcurl multi handles: an exchange checks one
// out, runs on it (reusing a connection an earlier exchange left there, or opening one) and gives
// it back, so a connection cache is only ever touched by the one thread that holds its handle.
// libcurl does not support one connection cache used from several threads, even under the share
// interface's locks.
//   MultiPool pool({.maxConnects = 100, .maxIdle = 100, .idleTimeout = 90s});
//   MultiPool::Lease lease = pool.take();   // null when out of memory
//   ... curl_multi_add_handle(lease.get(), easy) ... // given back when the lease goes
// Thread-safe: the list of idle handles is guarded by a mutex; a handle out on lease belongs to
// its holder alone.

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace sdk::detail {

struct MultiPoolOptions {
  long maxConnects = 1;  // connections each handle keeps for reuse (CURLMOPT_MAXCONNECTS)
  size_t maxIdle = 1;    // handles kept while nobody uses them; one given back beyond that closes
  // A handle unused for this long is closed when another is given back. Zero or less: never.
  std::chrono::nanoseconds idleTimeout{0};
};

class MultiPool {
  struct Deleter {
    void operator()(CURLM* m) const noexcept { curl_multi_cleanup(m); }
  };
  using Handle = std::unique_ptr<CURLM, Deleter>;

 public:
  // One multi handle for the holder's use; given back to its pool when it goes.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) noexcept = default;
    ~Lease() {
      if (pool_ && handle_) pool_->give(std::move(handle_));
    }
    CURLM* get() const { return handle_.get(); }
    explicit operator bool() const { return handle_ != nullptr; }

   private:
    friend class MultiPool;
    Lease(MultiPool* pool, Handle handle) : pool_(pool), handle_(std::move(handle)) {}
    MultiPool* pool_ = nullptr;
    Handle handle_;
  };

  explicit MultiPool(MultiPoolOptions options) : options_(options) {}
  ~MultiPool() = default;  // closes every idle handle's connections; no lease may outlive it
  MultiPool(const MultiPool&) = delete;
  MultiPool& operator=(const MultiPool&) = delete;

  // The most recently given back idle handle (its connections the warmest), else a new one.
  Lease take();

  // Handles waiting for an exchange now.
  size_t idle() const;

 private:
  struct Idle {
    Handle handle;
    std::chrono::steady_clock::time_point since;
  };
  void give(Handle handle);

  const MultiPoolOptions options_;
  mutable std::mutex mu_;
  std::vector<Idle> idle_;  // guarded by mu_; the most recently given back last
};

}  // namespace sdk::detail
