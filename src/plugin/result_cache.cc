#include "plugin/result_cache.h"

#include <cstdio>
#include <exception>
#include <new>
#include <utility>

namespace plugin {

struct ResultCache::Flight {
  std::stop_source source;
  size_t waiters = 1;  // the call running it included
  bool done = false;
  std::shared_ptr<const QueryRun> result;  // null once done: the run threw
  bool outOfMemory = false;                // what it threw was std::bad_alloc
};

namespace {

std::shared_ptr<const QueryRun> failedRun(std::string_view text) {
  auto run = std::make_shared<QueryRun>();
  run->error = common::Error(std::string(text));
  return run;
}

// What one kept entry costs besides its key and frames: its list and map nodes, the map's
// bucket, the answer's shared block, and the allocator's header of each of those four blocks.
constexpr size_t kAllocationHeader = 2 * sizeof(void*);
constexpr size_t kEntryOverhead = 4 * kAllocationHeader + 2 * sizeof(void*) /* list links */ +
                                  3 * sizeof(void*) /* age list node */ +
                                  2 * sizeof(void*) + sizeof(size_t) + sizeof(std::string_view) /* map node */ +
                                  sizeof(void*) /* bucket */ + 2 * sizeof(long) /* shared counts */ +
                                  sizeof(QueryRun);

size_t fieldBytes(const sdk::Field& field) {
  size_t bytes = sizeof(sdk::Field) + field.name.size();
  if (field.labels)
    for (const auto& [name, value] : *field.labels) bytes += name.size() + value.size() + 64;
  if (field.config) bytes += field.config->size();
  const sdk::Column& c = field.values;
  return bytes + c.validityBits().size() + c.valueBytes().size() + c.textOffsets().size_bytes() + c.textBytes().size();
}

}  // namespace

size_t responseBytes(const sdk::DataResponse& response) {
  size_t bytes = sizeof(sdk::DataResponse) + response.error.size();
  for (const sdk::Frame& frame : response.frames) {
    bytes += sizeof(sdk::Frame) + frame.name.size() + frame.refId.size();
    for (const sdk::Field& field : frame.fields) bytes += fieldBytes(field);
    if (frame.meta) {
      bytes += sizeof(sdk::FrameMeta) + frame.meta->type.size() + frame.meta->executedQueryString.size();
      if (frame.meta->custom) bytes += frame.meta->custom->size();
      for (const sdk::Notice& n : frame.meta->notices) bytes += sizeof(sdk::Notice) + n.text.size() + n.link.size();
    }
  }
  return bytes;
}

std::string cacheKey(std::string_view format, std::string_view queryText) {
  std::string key;
  key.reserve(format.size() + queryText.size() + 42);
  for (std::string_view field : {format, queryText}) key.append(std::to_string(field.size())).append(":").append(field);
  return key;
}

std::string cacheKeyDigest(std::string_view key) {
  uint64_t h = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : key) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
  return text;
}

size_t ResultCache::entryBytes(std::string_view key, const sdk::DataResponse& response) {
  // A key too long for the string's own room has a block of its own.
  const size_t keyBytes = key.size() < sizeof(std::string) ? 0 : key.size() + 1 + kAllocationHeader;
  return sizeof(Entry) + kEntryOverhead + keyBytes + responseBytes(response);
}

ResultCache::ResultCache(ResultCacheOptions options) : options_(std::move(options)) {}

ResultCache::~ResultCache() {
  if (options_.bytesHeld) options_.bytesHeld->add(-static_cast<int64_t>(counts_.bytes));
}

ResultCache::Counts ResultCache::counts() const {
  std::lock_guard lock(mu_);
  return counts_;
}

ResultCache::Answer ResultCache::get(const std::string& key, const std::stop_token& cancel, const Run& run) {
  std::unique_lock lock(mu_);
  const auto now = options_.now();
  dropExpired(now);
  if (auto it = kept_.find(key); it != kept_.end()) {
    if (now < it->second->expires) {
      recent_.splice(recent_.begin(), recent_, it->second);
      ++counts_.hits;
      return {it->second->run, CacheOutcome::Hit};
    }
    drop(it->second);  // the clock went back: not in age order
  }

  if (auto it = flights_.find(key); it != flights_.end()) {
    std::shared_ptr<Flight> flight = it->second;
    ++flight->waiters;
    ++counts_.joins;
    if (done_.wait(lock, cancel, [&] { return flight->done; })) {
      if (flight->result) return {flight->result, CacheOutcome::Joined};
      return {failedRun(flight->outOfMemory ? kOutOfMemoryText : kRunFailedText), CacheOutcome::Joined};
    }
    lock.unlock();
    leave(key, flight);
    return {failedRun(sdk::kCanceledText), CacheOutcome::Joined};
  }

  auto flight = std::make_shared<Flight>();
  flights_.emplace(key, flight);
  ++counts_.misses;
  lock.unlock();

  std::shared_ptr<const QueryRun> result;
  try {
    std::stop_callback leaving(cancel, [&] { leave(key, flight); });
    result = std::make_shared<const QueryRun>(run(flight->source.get_token()));
  } catch (...) {
    // Left in place, the flight would hold every later call of this key until it gave up.
    bool outOfMemory = false;
    try {
      throw;
    } catch (const std::bad_alloc&) {
      outOfMemory = true;
    } catch (...) {
    }
    land(key, flight, nullptr, outOfMemory);
    throw;
  }
  land(key, flight, result, false);
  return {std::move(result), CacheOutcome::Miss};
}

void ResultCache::land(const std::string& key, const std::shared_ptr<Flight>& flight,
                       std::shared_ptr<const QueryRun> result, bool outOfMemory) {
  {
    std::lock_guard lock(mu_);
    flight->done = true;
    flight->result = result;
    flight->outOfMemory = outOfMemory;
    if (auto it = flights_.find(key); it != flights_.end() && it->second == flight) flights_.erase(it);
    if (result && !result->error && result->response.error.empty() && !flight->source.stop_requested()) {
      try {
        keep(key, std::move(result));
      } catch (const std::bad_alloc&) {
        // Not kept: the answer is served all the same.
      }
    }
  }
  done_.notify_all();
}

void ResultCache::leave(const std::string& key, const std::shared_ptr<Flight>& flight) {
  {
    std::lock_guard lock(mu_);
    if (flight->done || --flight->waiters > 0) return;
    // Nobody wants this run any more: later calls start their own.
    if (auto it = flights_.find(key); it != flights_.end() && it->second == flight) flights_.erase(it);
  }
  flight->source.request_stop();
}

void ResultCache::keep(const std::string& key, std::shared_ptr<const QueryRun> run) {
  const std::chrono::nanoseconds maxAge = options_.maxAge - run->age;
  if (maxAge <= std::chrono::nanoseconds::zero()) return;
  const size_t bytes = entryBytes(key, run->response);
  if (bytes > options_.maxBytes / 4) return;
  const auto now = options_.now();
  dropExpired(now);
  if (auto it = kept_.find(key); it != kept_.end()) drop(it->second);
  while (!recent_.empty() && counts_.bytes + bytes > options_.maxBytes) {
    drop(std::prev(recent_.end()));
    ++counts_.evictions;
    if (options_.evictions) options_.evictions->add();
  }
  const auto expires = maxAge < std::chrono::steady_clock::time_point::max() - now
                           ? now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(maxAge)
                           : std::chrono::steady_clock::time_point::max();
  // Each step either completes or leaves the containers as they were.
  recent_.push_front(Entry{key, std::move(run), bytes, expires, {}});
  try {
    // A new entry usually expires last; one that came from the shared cache already aged goes in
    // before those that outlive it.
    auto at = byAge_.end();
    while (at != byAge_.begin() && (*std::prev(at))->expires > expires) --at;
    recent_.front().byAge = byAge_.insert(at, recent_.begin());
    try {
      kept_.emplace(recent_.front().key, recent_.begin());
    } catch (...) {
      byAge_.erase(recent_.front().byAge);
      throw;
    }
  } catch (...) {
    recent_.pop_front();
    throw;
  }
  counts_.bytes += bytes;
  if (options_.bytesHeld) options_.bytesHeld->add(static_cast<int64_t>(bytes));
  counts_.entries = recent_.size();
}

void ResultCache::dropExpired(std::chrono::steady_clock::time_point now) {
  // byAge_ is in order of expiry.
  while (!byAge_.empty() && byAge_.front()->expires <= now) drop(byAge_.front());
}

void ResultCache::drop(EntryIt entry) {
  counts_.bytes -= entry->bytes;
  if (options_.bytesHeld) options_.bytesHeld->add(-static_cast<int64_t>(entry->bytes));
  kept_.erase(entry->key);
  byAge_.erase(entry->byAge);
  recent_.erase(entry);
  counts_.entries = recent_.size();
}

}  // namespace plugin
