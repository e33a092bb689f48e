#include "plugin/result_cache.h"

#include <cstdio>
#include <utility>

namespace plugin {

struct ResultCache::Flight {
  std::stop_source source;
  size_t waiters = 1;  // the call running it included
  bool done = false;
  std::shared_ptr<const QueryRun> result;
};

namespace {

std::shared_ptr<const QueryRun> cancelledRun() {
  auto run = std::make_shared<QueryRun>();
  run->error = common::Error(std::string(sdk::kCanceledText));
  return run;
}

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
  if (auto it = kept_.find(key); it != kept_.end()) {
    if (options_.now() < it->second->expires) {
      recent_.splice(recent_.begin(), recent_, it->second);
      ++counts_.hits;
      return {it->second->run, CacheOutcome::Hit};
    }
    drop(it->second);
  }

  if (auto it = flights_.find(key); it != flights_.end()) {
    std::shared_ptr<Flight> flight = it->second;
    ++flight->waiters;
    ++counts_.joins;
    if (done_.wait(lock, cancel, [&] { return flight->done; })) return {flight->result, CacheOutcome::Joined};
    lock.unlock();
    leave(key, flight);
    return {cancelledRun(), CacheOutcome::Joined};
  }

  auto flight = std::make_shared<Flight>();
  flights_.emplace(key, flight);
  ++counts_.misses;
  lock.unlock();

  std::shared_ptr<const QueryRun> result;
  {
    std::stop_callback leaving(cancel, [&] { leave(key, flight); });
    result = std::make_shared<const QueryRun>(run(flight->source.get_token()));
  }

  lock.lock();
  flight->done = true;
  flight->result = result;
  if (auto it = flights_.find(key); it != flights_.end() && it->second == flight) flights_.erase(it);
  if (!result->error && result->response.error.empty() && !flight->source.stop_requested()) keep(key, result);
  lock.unlock();
  done_.notify_all();
  return {std::move(result), CacheOutcome::Miss};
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
  if (options_.maxAge <= std::chrono::nanoseconds::zero()) return;
  const size_t bytes = responseBytes(run->response);
  if (bytes > options_.maxBytes / 4) return;
  if (auto it = kept_.find(key); it != kept_.end()) drop(it->second);
  while (!recent_.empty() && counts_.bytes + bytes > options_.maxBytes) {
    drop(std::prev(recent_.end()));
    ++counts_.evictions;
    if (options_.evictions) options_.evictions->add();
  }
  const auto now = options_.now();
  const auto expires = options_.maxAge < std::chrono::steady_clock::time_point::max() - now
                           ? now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(options_.maxAge)
                           : std::chrono::steady_clock::time_point::max();
  recent_.push_front(Entry{key, std::move(run), bytes, expires});
  kept_[key] = recent_.begin();
  counts_.bytes += bytes;
  if (options_.bytesHeld) options_.bytesHeld->add(static_cast<int64_t>(bytes));
  counts_.entries = recent_.size();
}

void ResultCache::drop(std::list<Entry>::iterator entry) {
  counts_.bytes -= entry->bytes;
  if (options_.bytesHeld) options_.bytesHeld->add(-static_cast<int64_t>(entry->bytes));
  kept_.erase(entry->key);
  recent_.erase(entry);
  counts_.entries = recent_.size();
}

}  // namespace plugin
