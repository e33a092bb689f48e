#pragma once
// The result cache's second level, shared by every plugin process of a Grafana cluster through a
// SharedStore (Redis): an answer one process ran is served to the others, and while it runs the
// others wait for it instead of asking the service too (single flight across processes).
//   plugin::SharedResultCache shared({.store = handle.store, .log = log});
//   QueryRun run = shared.get({.key = k, .queryText = text, .ttl = maxAge, .waitLimit = timeout},
//                             cancel, [&](const std::stop_token& t) { return execute(t); }, &outcome);
//
// The first process to miss takes a lease on the key (claim with a time to live, renewed while
// its run goes on) and stores the answer when it succeeds; the others poll for the value until it
// comes, the lease goes (its holder failed, or died and the lease ran out: one of them takes it
// over), their wait limit passes or their call is cancelled; they poll, as keyspace notifications
// would need the server's configuration changed and a subscribed connection besides.
// Redis is never in the way: any store error, or a store that is down (a circuit breaker: after a
// failure the store is left alone for a while, then tried by one call), makes the call run its
// query itself, and an outage logs one warning. Thread-safe; the breaker's state is guarded by a
// mutex.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "plugin/result_cache.h"
#include "plugin/shared_store.h"
#include "sdk/log/logger.h"

namespace plugin {

inline constexpr size_t kDefaultSharedValueBytes = size_t{64} << 20;

enum class SharedOutcome {
  Hit,       // the stored answer of an earlier run
  Miss,      // this call held the lease and ran the query
  Joined,    // this call waited for another process's run
  Bypassed,  // the store was down or failed: the call ran the query without it
};

std::string_view sharedOutcomeName(SharedOutcome outcome);

struct SharedResultCacheOptions {
  std::shared_ptr<SharedStore> store{};
  size_t maxValueBytes = kDefaultSharedValueBytes;  // larger answers are not stored
  std::chrono::milliseconds lease{3000};             // a dead holder's lease passes on after this
  std::chrono::milliseconds firstPoll{20};           // waiters poll at this, doubling up to maxPoll
  std::chrono::milliseconds maxPoll{200};
  std::chrono::milliseconds breakerPause{10'000};    // a failed store is left alone this long
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  // Waits `d` unless `cancel` stops first; false when it did. `sleep` paces the waiters' polls,
  // `renewSleep` the lease holder's renewals (on a thread of its own, stopped when the run ends).
  std::function<bool(std::chrono::milliseconds d, const std::stop_token& cancel)> sleep = realWait;
  std::function<bool(std::chrono::milliseconds d, const std::stop_token& cancel)> renewSleep = realWait;
  sdk::Logger log{[](std::string_view) {}};

  static bool realWait(std::chrono::milliseconds d, const std::stop_token& cancel);
};

struct SharedRequest {
  std::string key{};            // sharedCacheKey(...)
  std::string_view queryText{}; // the expanded text, put back into stored answers' frames
  std::chrono::milliseconds ttl{0};
  std::chrono::nanoseconds waitLimit{0};  // how long a waiter waits before running it itself
};

class SharedResultCache {
 public:
  explicit SharedResultCache(SharedResultCacheOptions options);

  // The answer: stored, waited for or run now by `run` (at most once). `outcome` (if not null)
  // says which.
  QueryRun get(const SharedRequest& request, const std::stop_token& cancel, const ResultCache::Run& run,
               SharedOutcome* outcome = nullptr);

 private:
  bool available();                           // the breaker lets this call use the store
  void failed(const common::Error& error);    // a store operation failed
  void succeeded();                           // one went well
  QueryRun lead(const SharedRequest& request, const std::string& leaseKey, const std::string& token,
                const std::stop_token& cancel, const ResultCache::Run& run);

  const SharedResultCacheOptions options_;
  std::mutex mu_;
  bool down_ = false;                                 // under mu_
  std::chrono::steady_clock::time_point retryAt_{};   // under mu_: when a down store is tried again
};

// The store key of an answer: a fixed prefix and the SHA-256 of the data source's org, uid and
// last update, the plugin's version (processes of two versions, as in a rolling deploy, may shape
// answers differently), the format and the expanded query text, each length-prefixed. No part is
// readable from it.
std::string sharedCacheKey(int64_t orgId, std::string_view uid, int64_t lastUpdatedMS, std::string_view pluginVersion,
                           std::string_view format, std::string_view queryText);
// The key of the lease on the answer stored under `key`.
std::string sharedLeaseKey(std::string_view key);

}  // namespace plugin
