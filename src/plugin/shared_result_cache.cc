/*
 * Answers a query from a shared store, or runs it under a lease so that other processes can wait
 * for the result. A call passes the breaker, looks for a stored answer, then tries to claim the
 * lease: the winner goes through lead(), which runs, stores and releases, and the others poll
 * until there is an answer or a reason to stop. Store errors reported to failed() close the store
 * to later calls for a pause, and a good read reopens it through succeeded(). The breaker's fields
 * are the only state that calls share here, and the mutex is not held during store operations or
 * runs.
 */
#include "plugin/shared_result_cache.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <condition_variable>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "plugin/shared_answer.h"
#include "sdk/metrics/metrics.h"

namespace plugin {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kKeyPrefix = "zorvik-kql-datasource:result:v1:";
constexpr std::string_view kLeaseSuffix = ":lease";

std::string hex(const unsigned char* bytes, size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// The length keeps neighbouring parts apart: "ab", "c" gives 2:ab1:c while "a", "bc" gives
// 1:a2:bc, so shifting text between parts changes the key.
void addPart(std::string& out, std::string_view part) {
  out += std::to_string(part.size());
  out += ':';
  out += part;
}

// A token no other lease holder has: 128 random bits.
std::string leaseToken() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    const auto t = Clock::now().time_since_epoch().count();
    for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>((t >> (i % 8 * 8)) ^ i);
  }
  return hex(bytes, sizeof bytes);
}

struct SharedMetrics {
  sdk::metrics::Family<sdk::metrics::Counter>& lookups = sdk::metrics::counter(
      "grafana_plugin_shared_result_cache_lookups_total",
      "Cached queries by what the shared result cache did: hit, miss, joined or bypassed.", {"outcome"});
  sdk::metrics::Counter& errors =
      sdk::metrics::counter("grafana_plugin_shared_result_cache_errors_total",
                            "Operations on the shared result cache's store that failed or timed out.")
          .with({});
  sdk::metrics::Histogram& latency =
      sdk::metrics::histogram("grafana_plugin_shared_result_cache_latency_seconds",
                              "Duration of the operations on the shared result cache's store.")
          .with({});
};

SharedMetrics& metrics() {
  static SharedMetrics m;
  return m;
}

// A store operation, timed.
template <class F>
auto timed(F&& operation) {
  const auto start = Clock::now();
  auto result = operation();
  metrics().latency.observe(Clock::now() - start);
  if (!result) metrics().errors.add();
  return result;
}

bool keepable(const QueryRun& run) { return !run.error && run.response.error.empty(); }

}  // namespace

std::string_view sharedOutcomeName(SharedOutcome outcome) {
  switch (outcome) {
    case SharedOutcome::Hit: return "hit";
    case SharedOutcome::Miss: return "miss";
    case SharedOutcome::Joined: return "joined";
    case SharedOutcome::Bypassed: return "bypassed";
  }
  return "bypassed";
}

std::string sharedCacheKey(int64_t orgId, std::string_view uid, int64_t lastUpdatedMS, std::string_view pluginVersion,
                           std::string_view format, std::string_view queryText) {
  std::string material;
  material.reserve(queryText.size() + uid.size() + pluginVersion.size() + format.size() + 64);
  addPart(material, std::to_string(orgId));
  addPart(material, uid);
  addPart(material, std::to_string(lastUpdatedMS));
  addPart(material, pluginVersion);
  addPart(material, format);
  addPart(material, queryText);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(material.data(), material.size(), digest, &length, EVP_sha256(), nullptr);
  return std::string(kKeyPrefix) + hex(digest, length);
}

std::string sharedLeaseKey(std::string_view key) { return std::string(key) + std::string(kLeaseSuffix); }

bool SharedResultCacheOptions::realWait(std::chrono::milliseconds d, const std::stop_token& cancel) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nothing notifies `cv`: the wait ends by timeout or by a stop request, which this overload
  // wakes for. The predicate stays false so that a spurious wakeup does not cut the pause short.
  cv.wait_for(lock, cancel, d, [] { return false; });
  return !cancel.stop_requested();
}

SharedResultCache::SharedResultCache(SharedResultCacheOptions options) : options_(std::move(options)) {
  (void)metrics();  // the series exist from the start, at zero
}

// While the store is down, one call per pause gets through. With a pause of 10 s and a failure at
// 0 s, calls before 10 s are refused, the next one probes, and the rest stay away for another 10 s
// unless its read succeeds.
bool SharedResultCache::available() {
  std::lock_guard lock(mu_);
  if (!down_) return true;
  const auto now = options_.now();
  if (now < retryAt_) return false;
  retryAt_ = now + options_.breakerPause;  // this call probes; the others keep away meanwhile
  return true;
}

// Each failure puts off the next try by a full pause, but only the change from up to down is
// logged.
void SharedResultCache::failed(const common::Error& error) {
  std::lock_guard lock(mu_);
  retryAt_ = options_.now() + options_.breakerPause;
  if (down_) return;
  down_ = true;
  options_.log.warn("shared result cache unavailable; queries use the local cache only until it is back",
                    {{"error", error}});
}

void SharedResultCache::succeeded() {
  std::lock_guard lock(mu_);
  if (!down_) return;
  down_ = false;
  options_.log.info("shared result cache available again");
}

QueryRun SharedResultCache::get(const SharedRequest& request, const std::stop_token& cancel,
                                const ResultCache::Run& run, SharedOutcome* outcome) {
  SharedOutcome local = SharedOutcome::Bypassed;
  SharedOutcome& said = outcome ? *outcome : local;
  auto finish = [&](SharedOutcome o, QueryRun r) {
    said = o;
    metrics().lookups.with({std::string(sharedOutcomeName(o))}).add();
    return r;
  };
  // Runs the query without the store. A null error leaves the breaker alone: the store was already
  // down, or the wait merely ran out.
  auto bypass = [&](const common::Error* error) {
    if (error) failed(*error);
    return finish(SharedOutcome::Bypassed, run(cancel));
  };
  // A stored answer, if there is a readable one; an error when the store failed.
  auto stored = [&]() -> common::Result<std::optional<QueryRun>> {
    auto value = timed([&] { return options_.store->get(request.key); });
    if (!value) return std::unexpected(std::move(value.error()));
    succeeded();
    if (!*value) return std::nullopt;
    auto response = decodeSharedAnswer((*value)->bytes, request.queryText, options_.maxValueBytes);
    if (!response) {
      options_.log.debug("unreadable shared answer, run again", {{"error", response.error()}});
      return std::nullopt;
    }
    // The last field is the answer's age: with a ttl of 60 s and 45 s remaining, it is 15 s old.
    // An answer stored with a longer ttl could make this negative, hence the floor at zero.
    return QueryRun{std::move(*response), std::nullopt,
                    std::max(request.ttl - (*value)->ttl, std::chrono::milliseconds(0))};
  };

  if (!available()) return bypass(nullptr);
  auto first = stored();
  if (!first) return bypass(&first.error());
  if (*first) return finish(SharedOutcome::Hit, std::move(**first));

  const std::string leaseKey = sharedLeaseKey(request.key);
  const std::string token = leaseToken();
  // Set once per call, so going round the loop for a lost lease does not start the wait anew.
  const auto waitUntil = options_.now() + request.waitLimit;
  for (;;) {
    auto claimed = timed([&] { return options_.store->claim(leaseKey, token, options_.lease); });
    if (!claimed) return bypass(&claimed.error());
    if (*claimed) {
      // The answer may have been stored between our look and our claim, by the lease's last
      // holder: look again before running the query.
      auto late = stored();
      // A failed second look counts as no answer, since the lease is already held and the query
      // can run. The result of the release is ignored because an unreleased lease runs out by
      // itself.
      if (late && *late) {
        (void)timed([&] { return options_.store->release(leaseKey, token); });
        return finish(SharedOutcome::Hit, std::move(**late));
      }
      QueryRun answer = lead(request, leaseKey, token, cancel, run);
      return finish(SharedOutcome::Miss, std::move(answer));
    }
    // Another process runs it: wait for its answer while its lease lasts.
    for (auto pause = options_.firstPoll;; pause = std::min(pause * 2, options_.maxPoll)) {
      if (!options_.sleep(pause, cancel)) {
        QueryRun cancelled;
        cancelled.error = common::Error(std::string(sdk::kCanceledText));
        return finish(SharedOutcome::Joined, std::move(cancelled));
      }
      auto value = stored();
      if (!value) return bypass(&value.error());
      if (*value) return finish(SharedOutcome::Joined, std::move(**value));
      // Asked after the value, not instead of it. If the holder stores and releases between the
      // two calls, the lease is gone here, but the next claim is followed by another look, which
      // finds the answer.
      auto held = timed([&] { return options_.store->exists(leaseKey); });
      if (!held) return bypass(&held.error());
      if (!*held) break;  // its holder gave up or died: take it over
      // Checked last, so even a zero wait limit gets one poll.
      if (options_.now() >= waitUntil) return bypass(nullptr);
    }
  }
}

QueryRun SharedResultCache::lead(const SharedRequest& request, const std::string& leaseKey, const std::string& token,
                                 const std::stop_token& cancel, const ResultCache::Run& run) {
  QueryRun answer;
  {
    // Renews the lease every third of its life while the run goes on, so it outlives only a
    // holder that died. Without a thread (the process is at its limit) the run goes on without
    // renewals: a long one may then be run by another process too.
    std::optional<std::jthread> renewer;
    try {
      renewer.emplace([&](std::stop_token stop) {
        while (options_.renewSleep(options_.lease / 3, stop)) {
          auto renewed = timed([&] { return options_.store->renew(leaseKey, token, options_.lease); });
          if (!renewed) return failed(renewed.error());
        }
      });
    } catch (const std::system_error& e) {
      options_.log.debug("no thread to renew a shared cache lease", {{"error", e.what()}});
    }
    // The end of this block stops and joins the renewer, so no renewal overlaps the release below,
    // and the references its thread captured stay valid.
    answer = run(cancel);
  }
  if (keepable(answer) && request.ttl > std::chrono::milliseconds::zero()) {
    size_t rawBytes = 0;
    auto bytes = encodeSharedAnswer(answer.response, &rawBytes);
    // The size before deflating is what counts, because decoding applies the same bound to the
    // inflated frames: a small but highly compressible value could otherwise be stored and then
    // refused by its readers.
    if (bytes && rawBytes <= options_.maxValueBytes) {
      // Must come before the release: a waiter that sees the lease gone claims it and looks again,
      // and would run the query a second time if the answer were not there yet.
      auto put = timed([&] { return options_.store->put(request.key, *bytes, request.ttl); });
      if (!put) failed(put.error());
    }
  }
  // Done for failed runs too, so that a waiter can take over at its next poll instead of waiting
  // for the lease to run out. A store error here does not affect the answer.
  if (auto released = timed([&] { return options_.store->release(leaseKey, token); }); !released)
    failed(released.error());
  return answer;
}

}  // namespace plugin
