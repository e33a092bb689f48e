/*
 * Hands out a parser with a document in it and splits the two again when the parser comes back.
 * Each half goes to its own list and is held to the size limit by itself, so a pair handed out
 * later need not have come in together.
 */
#include "plugin/models/internal/parser_pool.h"

#include <utility>

namespace plugin::internal {

simdjson::dom::document takeDocumentFrom(simdjson::dom::document& doc) {
  simdjson::dom::document out = std::move(doc);
  // Without this reset, keepParser would read the old capacity of a document already moved out and
  // keep an empty one.
  doc = simdjson::dom::document();
  return out;
}

ParserPool::ParserPool(common::memory::ReuseHooks hooks)
    : parsers_({.maxItems = kMaxKept}, hooks), documents_({.maxItems = kMaxKept}, std::move(hooks)) {}

std::unique_ptr<simdjson::dom::parser> ParserPool::takeParser() {
  auto kept = parsers_.takeLargest();
  std::unique_ptr<simdjson::dom::parser> parser = kept ? std::move(*kept) : std::make_unique<simdjson::dom::parser>();
  if (auto doc = documents_.takeLargest()) parser->doc = takeDocumentFrom(*doc);
  return parser;
}

void ParserPool::keepParser(std::unique_ptr<simdjson::dom::parser> parser) noexcept {
  if (!parser) return;
  if (parser->doc.capacity() > 0) keepDocument(takeDocumentFrom(parser->doc));
  // Read before the parser is moved into the call, where the order of the arguments is not fixed.
  const size_t capacity = parser->capacity();
  if (capacity > kMaxKeptCapacity) return;  // freed here
  parsers_.keep(std::move(parser), capacity);  // one dropped is freed here, outside the lock
}

void ParserPool::keepDocument(simdjson::dom::document doc) noexcept {
  const size_t capacity = doc.capacity();
  if (capacity == 0 || capacity > kMaxKeptCapacity) return;
  documents_.keep(std::move(doc), capacity);
}

bool ParserPool::releaseIdle(Clock::time_point now) noexcept {
  const bool parsersKept = parsers_.releaseIdle(now);
  // The documents are released first in the expression: with parsersKept on the left, || would
  // skip them whenever a parser is still kept.
  return documents_.releaseIdle(now) || parsersKept;
}

ParserPool& parserPool() {
  // No destructor runs for the pool at exit, so a document given back late still finds it.
  static ParserPool* const pool = new ParserPool();
  return *pool;
}

}  // namespace plugin::internal
