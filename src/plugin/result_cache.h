#pragma once
// The answers of remote queries, kept for a while so that panels, users and refreshes asking the
// same query text are served without asking the service again; and the runs in progress, shared
// by every call that wants the same answer meanwhile (single flight).
//   plugin::ResultCache cache({.maxAge = std::chrono::minutes(5), .maxBytes = 256 << 20});
//   auto answer = cache.get(key, call.cancel, [&](const std::stop_token& run) { return execute(run); });
// Thread-safe: calls of one instance share it. It starts no thread; a run happens on the thread
// of the call that started it. The lock is never held while a run, or a stop of one, happens.
//
// A run belongs to every call waiting for it: it has its own stop source, stopped only once all
// of them have gone (cancelled), and a call whose own cancellation comes while others still
// wait leaves the run going for them (its thread keeps running it, and it returns after).
// A run that throws ends its flight: every call waiting for it gets an error answer, the key is
// free for the next call, and the exception goes on to the call that ran it.
// Answers with an error are never kept; neither is one larger than a quarter of maxBytes. An
// entry's size counts its key and bookkeeping beside its frames. Kept answers past maxAge (less
// the age a run's answer already had) are dropped at the next lookup or insert; the least
// recently used go first when room is needed.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/error.h"
#include "sdk/host/data.h"
#include "sdk/http/http_client.h"
#include "sdk/metrics/metrics.h"

namespace plugin {

// The error of a query whose run ran out of memory.
inline constexpr std::string_view kOutOfMemoryText = "out of memory while running the query";
// The error of the calls that waited for a run which failed in an unexpected way.
inline constexpr std::string_view kRunFailedText = "the query's run failed unexpectedly";

// What one run of a remote query gives: the response, and apart the error of a failed execution.
struct QueryRun {
  sdk::DataResponse response;
  std::optional<common::Error> error;
  // How old the answer already was when the run got it (from the shared result cache): it is
  // kept that much less long.
  std::chrono::nanoseconds age{0};
};

enum class CacheOutcome {
  Hit,     // a kept answer
  Miss,    // this call ran the query
  Joined,  // this call waited for a run another call had started
};

struct ResultCacheOptions {
  std::chrono::nanoseconds maxAge{0};  // zero or less: nothing is kept (runs are still shared)
  size_t maxBytes = 0;                 // bound of the kept answers' estimated sizes
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  // Process-wide metrics the cache keeps up to date besides its own counts; null: none. The
  // gauge holds the bytes of every cache alive, so each takes its own back when it goes.
  sdk::metrics::Gauge* bytesHeld = nullptr;
  sdk::metrics::Counter* evictions = nullptr;
};

class ResultCache {
 public:
  using Run = std::function<QueryRun(const std::stop_token&)>;
  struct Answer {
    std::shared_ptr<const QueryRun> run;  // never null
    CacheOutcome outcome;
  };
  struct Counts {
    uint64_t hits = 0, misses = 0, joins = 0, evictions = 0;
    size_t bytes = 0;    // estimated size of the kept answers
    size_t entries = 0;  // kept answers
  };

  explicit ResultCache(ResultCacheOptions options);
  ~ResultCache();
  ResultCache(const ResultCache&) = delete;
  ResultCache& operator=(const ResultCache&) = delete;

  // The answer for `key`: kept, joined or run now by `run` with the shared run's token. A call
  // whose `cancel` is stopped before the answer comes gets the error sdk::kCanceledText. What
  // `run` throws reaches the caller that ran it; the calls that joined it get an error answer.
  Answer get(const std::string& key, const std::stop_token& cancel, const Run& run);

  Counts counts() const;

 private:
  struct Flight;
  struct Entry;
  using EntryIt = std::list<Entry>::iterator;
  struct Entry {
    std::string key;  // the one copy of the key: kept_ views it
    std::shared_ptr<const QueryRun> run;
    size_t bytes = 0;
    std::chrono::steady_clock::time_point expires;
    std::list<EntryIt>::iterator byAge;
  };

  // The bytes an entry of this key and response holds, its key and bookkeeping included.
  static size_t entryBytes(std::string_view key, const sdk::DataResponse& response);

  void leave(const std::string& key, const std::shared_ptr<Flight>& flight);  // without mu_
  // Ends a flight with its answer, or with none when its run threw; without mu_, never throws.
  void land(const std::string& key, const std::shared_ptr<Flight>& flight, std::shared_ptr<const QueryRun> result,
            bool outOfMemory);
  void keep(const std::string& key, std::shared_ptr<const QueryRun> run);     // with mu_ held
  void dropExpired(std::chrono::steady_clock::time_point now);                // with mu_ held
  void drop(EntryIt entry);                                                    // with mu_ held

  const ResultCacheOptions options_;
  mutable std::mutex mu_;
  std::condition_variable_any done_;  // a run ended
  // Guarded by mu_: the kept answers most recently used first, the same soonest to expire first
  // (oldest first, but for answers that came already aged from the shared cache), and by key.
  std::list<Entry> recent_;
  std::list<EntryIt> byAge_;
  std::unordered_map<std::string_view, EntryIt> kept_;
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights_;
  Counts counts_;
};

// The estimated memory of a response's frames: their buffers, names, labels and metadata.
size_t responseBytes(const sdk::DataResponse& response);

// The key of one query's answer within an instance's cache: each field prefixed with its length,
// so that no two (format, text) pairs give the same key, whatever bytes either holds.
std::string cacheKey(std::string_view format, std::string_view queryText);

// A short, stable name of a cache key for logs: a hash, so no query text (nor anything in it)
// is written.
std::string cacheKeyDigest(std::string_view key);

}  // namespace plugin
