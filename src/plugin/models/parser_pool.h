#pragma once
// Inside the models library only: the JSON parsers and parsed documents of earlier bodies, kept for
// a few seconds so that the next body is parsed into memory the process already has. A parser
// holds the index of the body's structural characters, a document the tape and strings that cells
// view; for a 23 MB body that is about 60 MB which, fresh, costs more to fault in than the parse.
//   auto parser = pool.takeParser();             // with a document of its own, kept or new
//   ... parse, then move the document out with takeDocumentFrom(parser->doc) ...
//   pool.keepParser(std::move(parser));
//   pool.keepDocument(std::move(document));      // once no cell views it
// Thread-safe; parsing happens outside the pool's lock. At most kMaxKept of each are kept, the
// largest ones, and each goes back to the system kKeepIdle after it was kept.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <simdjson.h>

#include "common/idle_release.h"

namespace plugin {

// Leaves `doc` empty and valid: a moved-from document still claims its old capacity.
simdjson::dom::document takeDocumentFrom(simdjson::dom::document& doc);

class ParserPool final : public common::IdleReleasable {
 public:
  static constexpr size_t kMaxKept = 2;
  // Parsers and documents for larger bodies go back at once on 32-bit targets: for a 64 MB body
  // they already span about 900 MB of address space, which the next body may need whole.
  static constexpr size_t kMaxKeptCapacity = sizeof(void*) >= 8 ? SIZE_MAX : size_t{64} << 20;
  using Clock = common::IdleClock;

  // `clock` tells the time of keeping; `releaseLater` is asked to call releaseIdle until nothing
  // is kept (common::releaseWhenIdle for the process's pool).
  ParserPool(std::function<Clock::time_point()> clock, std::function<void(common::IdleReleasable&)> releaseLater);
  ParserPool(const ParserPool&) = delete;
  ParserPool& operator=(const ParserPool&) = delete;

  // The largest kept parser or a new one, with the largest kept document, if any, in its `doc`.
  std::unique_ptr<simdjson::dom::parser> takeParser();
  // Keeps the parser for the next body; a document left in it is kept on its own. Never throws.
  void keepParser(std::unique_ptr<simdjson::dom::parser> parser) noexcept;
  // Keeps a document whose cells are no longer viewed. Never throws: documents come back from
  // destructors.
  void keepDocument(simdjson::dom::document doc) noexcept;

  bool releaseIdle(Clock::time_point now) noexcept override;

  size_t keptParsers() const;
  size_t keptDocuments() const;

 private:
  template <class T>
  struct Kept {
    T item;
    size_t capacity;
    Clock::time_point since;
  };
  // Room for what one releaseIdle gives back: the lists never hold more than kMaxKept.
  template <class T>
  using Released = std::array<T, kMaxKept>;
  template <class T>
  void keep(std::vector<Kept<T>>& kept, T item, size_t capacity) noexcept;
  template <class T>
  static void releaseFrom(std::vector<Kept<T>>& kept, Clock::time_point cutoff, Released<T>& out) noexcept;

  std::function<Clock::time_point()> clock_;
  std::function<void(common::IdleReleasable&)> releaseLater_;
  mutable std::mutex mutex_;
  // Sorted by capacity, smallest first. Room for kMaxKept + 1 is reserved up front, so that
  // keeping never allocates.
  std::vector<Kept<std::unique_ptr<simdjson::dom::parser>>> parsers_;
  std::vector<Kept<simdjson::dom::document>> documents_;
};

// The process's pool, released by the process's release thread. Never destroyed.
ParserPool& parserPool();

}  // namespace plugin
