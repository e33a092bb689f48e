#pragma once
// Inside the models library only: everything that rests on simdjson's private layout (3.0.1, as
// Debian 12 ships it) rather than its API, in one place with the test that pins each fact
// (simdjson_layout_test.cc), so that a simdjson that differs fails there first:
//  - its element, array, object and iterator views are trivially copyable pairs of (document,
//    tape index), which our opaque cell views hold byte for byte, keeping its header out of ours;
//  - a list's first tape entry holds, in its low 32 bits, the index past the list's last entry;
//  - a parser's implementation holds its index of structural characters and their count;
//  - a document's tape and strings are plain buffers that the parser's implementation writes from
//    their start, one entry per value (two for a number) and one length-prefixed, NUL-ended text
//    per string, checking no capacity; the root entry holds the index past the tape's last entry.
//   const auto [first, past] = simdjson_layout::tapeSpan(list);
// Pure functions on views; they read only what the views already point at.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <utility>

#include <simdjson.h>

#include "plugin/models/cell_value.h"

namespace plugin::internal::simdjson_layout {

// The parser's view as an opaque cell view, and back.
template <class View>
detail::CellView toCellView(const View& v) {
  static_assert(sizeof(View) == sizeof(detail::CellView) && alignof(View) <= alignof(detail::CellView));
  static_assert(std::is_trivially_copyable_v<View>);
  return std::bit_cast<detail::CellView>(v);
}

template <class View>
View fromCellView(const detail::CellView& v) {
  return std::bit_cast<View>(v);
}

// Where the list's entries lie in its document's tape, [first, past the last), for reading ahead
// of a walk along the tape.
inline std::pair<const uint64_t*, const uint64_t*> tapeSpan(simdjson::dom::array a) {
  struct TapeRef {
    const simdjson::dom::document* doc;
    size_t index;
  };
  static_assert(sizeof(TapeRef) == sizeof(simdjson::dom::array));
  const auto ref = std::bit_cast<TapeRef>(a);
  const uint64_t* tape = ref.doc->tape.get();
  return {tape + ref.index, tape + static_cast<uint32_t>(tape[ref.index])};
}

// The parser's index of structural characters: its whole buffer (`capacity` entries, empty before
// the parser is allocated) and the entries its last parse wrote.
struct StructuralIndex {
  uint32_t* buffer;
  size_t used;
};
inline StructuralIndex structuralIndex(simdjson::dom::parser& parser) {
  if (!parser.implementation) return {nullptr, 0};
  return {parser.implementation->structural_indexes.get(), size_t{parser.implementation->n_structural_indexes}};
}

// A document that owns nothing and views another's buffers from `tapeAt` entries and `stringsAt`
// bytes on: a text parsed into it with parseInto writes there. Several texts parsed one after the
// other so share one document's memory. releaseView empties it before it is destroyed or reused.
inline void viewBuffers(simdjson::dom::document& view, const simdjson::dom::document& owner, size_t tapeAt,
                        size_t stringsAt) {
  view.tape.reset(owner.tape.get() + tapeAt);
  view.string_buf.reset(owner.string_buf.get() + stringsAt);
}
inline void releaseView(simdjson::dom::document& view) {
  static_cast<void>(view.tape.release());
  static_cast<void>(view.string_buf.release());
}

// Parses `len` bytes (readable SIMDJSON_PADDING bytes past them) into `doc` through the parser's
// implementation. Nothing is checked: the parser must be allocated for at least `len` bytes, and
// the document's buffers must have room for what a document allocated for `len` bytes holds
// (len + 3 tape entries, 5 * len / 3 + SIMDJSON_PADDING string bytes).
inline simdjson::error_code parseInto(simdjson::dom::parser& parser, const char* text, size_t len,
                                      simdjson::dom::document& doc) {
  return parser.implementation->parse(reinterpret_cast<const uint8_t*>(text), len, doc);
}

// The tape entries a parsed document takes.
inline size_t tapeLength(const simdjson::dom::document& doc) {
  return static_cast<size_t>(doc.tape[0] & simdjson::internal::JSON_VALUE_MASK);
}

// The string bytes the document that `parser` parsed last from `text` takes: up to the end of its
// last string, the last one written. The tape holds, after the root entry, entries for each
// structural character in order: two for a number, none for "," and ":", one for any other. So
// counting back from the tape's end over the index finds the last string's entry in a few steps.
inline size_t stringsLength(simdjson::dom::parser& parser, const char* text, const simdjson::dom::document& doc) {
  const StructuralIndex index = structuralIndex(parser);
  size_t entry = tapeLength(doc) - 1;  // the root's closing entry
  for (size_t i = index.used; i-- > 0;) {
    const char c = text[index.buffer[i]];
    if (c == ',' || c == ':') continue;
    entry -= c == '-' || (c >= '0' && c <= '9') ? 2 : 1;
    if (c != '"') continue;
    const size_t at = static_cast<size_t>(doc.tape[entry] & simdjson::internal::JSON_VALUE_MASK);
    uint32_t length;
    std::memcpy(&length, doc.string_buf.get() + at, sizeof length);
    return at + sizeof length + length + 1;
  }
  return 0;
}

}  // namespace plugin::internal::simdjson_layout
