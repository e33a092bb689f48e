/*
 * Recycles simdjson parsers and documents through two lists sorted by capacity, both guarded by
 * one mutex. Taking pops the back entry of each list; keeping inserts in order, drops the front
 * entry once a list is over kMaxKept, and then asks for a later releaseIdle, which removes entries
 * by age. Parsers and documents are kept apart, so a parser may leave with a document that came
 * from another one.
 */
#include "plugin/models/parser_pool.h"

#include <algorithm>
#include <utility>

namespace plugin {

simdjson::dom::document takeDocumentFrom(simdjson::dom::document& doc) {
  simdjson::dom::document out = std::move(doc);
  // Without this reset, keepParser would see a capacity above zero in the emptied document and
  // keep an entry with no memory behind it.
  doc = simdjson::dom::document();
  return out;
}

ParserPool::ParserPool(std::function<Clock::time_point()> clock,
                       std::function<void(common::IdleReleasable&)> releaseLater)
    : clock_(std::move(clock)), releaseLater_(std::move(releaseLater)) {
  parsers_.reserve(kMaxKept + 1);
  documents_.reserve(kMaxKept + 1);
}

std::unique_ptr<simdjson::dom::parser> ParserPool::takeParser() {
  std::unique_ptr<simdjson::dom::parser> parser;
  simdjson::dom::document doc;
  {
    std::lock_guard lock(mutex_);
    if (!parsers_.empty()) {
      parser = std::move(parsers_.back().item);
      parsers_.pop_back();
    }
    if (!documents_.empty()) {
      doc = takeDocumentFrom(documents_.back().item);
      documents_.pop_back();
    }
  }
  // Allocates after the lock is let go, so other threads don't wait for it.
  if (!parser) parser = std::make_unique<simdjson::dom::parser>();
  parser->doc = std::move(doc);
  return parser;
}

// With capacities 10 and 40 kept, a new 20 goes between them and the 10 is dropped; a new 5 lands
// in front and is itself dropped.
template <class T>
void ParserPool::keep(std::vector<Kept<T>>& kept, T item, size_t capacity) noexcept {
  if (capacity > kMaxKeptCapacity) return;  // freed here
  T dropped{};
  {
    std::lock_guard lock(mutex_);
    // When full, the smallest goes, the new one included.
    auto at = std::upper_bound(kept.begin(), kept.end(), capacity,
                               [](size_t c, const Kept<T>& k) { return c < k.capacity; });
    kept.insert(at, Kept<T>{std::move(item), capacity, clock_()});
    if (kept.size() > kMaxKept) {
      dropped = std::move(kept.front().item);
      kept.erase(kept.begin());
    }
  }
  // Called without the lock: mutex_ is not recursive, so a callee that ran releaseIdle at once
  // would otherwise deadlock.
  releaseLater_(*this);
}  // `dropped` is freed here, outside the lock

void ParserPool::keepParser(std::unique_ptr<simdjson::dom::parser> parser) noexcept {
  if (!parser) return;
  if (parser->doc.capacity() > 0) keepDocument(takeDocumentFrom(parser->doc));
  // Read before the call, since the order of argument evaluation could otherwise move the parser
  // away first.
  const size_t capacity = parser->capacity();
  keep(parsers_, std::move(parser), capacity);
}

void ParserPool::keepDocument(simdjson::dom::document doc) noexcept {
  const size_t capacity = doc.capacity();
  if (capacity == 0) return;
  keep(documents_, std::move(doc), capacity);
}

// Entries are ordered by capacity, not by age, so the whole list is scanned.
template <class T>
void ParserPool::releaseFrom(std::vector<Kept<T>>& kept, Clock::time_point cutoff, Released<T>& out) noexcept {
  size_t released = 0;
  for (auto it = kept.begin(); it != kept.end();) {
    if (it->since <= cutoff && released < out.size()) {
      out[released++] = std::move(it->item);
      it = kept.erase(it);
    } else {
      ++it;
    }
  }
}

bool ParserPool::releaseIdle(Clock::time_point now) noexcept {
  const Clock::time_point cutoff = common::idleCutoff(now);
  // Fixed arrays rather than vectors: releasing must not need memory.
  Released<std::unique_ptr<simdjson::dom::parser>> parsers;
  Released<simdjson::dom::document> documents;
  std::lock_guard lock(mutex_);
  releaseFrom(parsers_, cutoff, parsers);
  releaseFrom(documents_, cutoff, documents);
  return !parsers_.empty() || !documents_.empty();
}  // the lock is let go before the released memory is freed: locals go in reverse order

size_t ParserPool::keptParsers() const {
  std::lock_guard lock(mutex_);
  return parsers_.size();
}

size_t ParserPool::keptDocuments() const {
  std::lock_guard lock(mutex_);
  return documents_.size();
}

ParserPool& parserPool() {
  // Left allocated so that a document handed back during static destruction still finds a live
  // pool.
  static ParserPool* const pool = new ParserPool([] { return common::IdleClock::now(); },
                                                 [](common::IdleReleasable& p) { common::releaseWhenIdle(p); });
  return *pool;
}

}  // namespace plugin
