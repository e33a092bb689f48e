#pragma once
// Inside the models library only: the JSON parsers and parsed documents of earlier bodies, kept for
// a few seconds so that the next body is parsed into memory the process already has. A parser
// holds the index of the body's structural characters, a document the tape and strings that cells
// view; for a large body that is about three times its size, which, fresh, costs more to fault in
// than the parse.
//   auto parser = pool.takeParser();             // with a document of its own, kept or new
//   ... parse, then move the document out with takeDocumentFrom(parser->doc) ...
//   pool.keepParser(std::move(parser));
//   pool.keepDocument(std::move(document));      // once no cell views it
// Thread-safe: its two KeptForReuse lists (common/memory) hold the only locks the models take, and
// parsing happens outside them. parserPool() is the process's one pool, shared by all queries. At most kMaxKept of
// each are kept, the largest ones, and each goes back to the system kKeepIdle after it was kept.

#include <cstddef>
#include <cstdint>
#include <memory>

#include <simdjson.h>

#include "common/memory/kept_for_reuse.h"

namespace plugin::internal {

// Leaves `doc` empty and valid: a moved-from document still claims its old capacity.
simdjson::dom::document takeDocumentFrom(simdjson::dom::document& doc);

class ParserPool {
 public:
  static constexpr size_t kMaxKept = 2;
  // Parsers and documents for larger bodies go back at once on 32-bit targets: for a 64 MB body
  // they already span about 900 MB of address space, which the next body may need whole.
  static constexpr size_t kMaxKeptCapacity = sizeof(void*) >= 8 ? SIZE_MAX : size_t{64} << 20;
  using Clock = common::memory::IdleClock;

  explicit ParserPool(common::memory::ReuseHooks hooks = {});

  // The largest kept parser or a new one, with the largest kept document, if any, in its `doc`.
  std::unique_ptr<simdjson::dom::parser> takeParser();
  // Keeps the parser for the next body; a document left in it is kept on its own. Never throws.
  void keepParser(std::unique_ptr<simdjson::dom::parser> parser) noexcept;
  // Keeps a document whose cells are no longer viewed. Never throws: documents come back from
  // destructors.
  void keepDocument(simdjson::dom::document doc) noexcept;

  // Frees what was kept at or before idleCutoff(now); tells whether anything is still kept.
  bool releaseIdle(Clock::time_point now) noexcept;

  size_t keptParsers() const { return parsers_.size(); }
  size_t keptDocuments() const { return documents_.size(); }

 private:
  // The largest are kept, as a body tends to be followed by one of its size or smaller.
  common::memory::KeptForReuse<std::unique_ptr<simdjson::dom::parser>> parsers_;
  common::memory::KeptForReuse<simdjson::dom::document> documents_;
};

// The process's pool, released by the process's release thread. Never destroyed.
ParserPool& parserPool();

}  // namespace plugin::internal
