#pragma once
// Inside the models library only: everything that rests on simdjson's private layout (3.0.1, as
// Debian 12 ships it) rather than its API, in one place with the test that pins each fact
// (simdjson_layout_test.cc), so that a simdjson that differs fails there first:
//  - its element, array, object and iterator views are trivially copyable pairs of (document,
//    tape index), which our opaque cell views hold byte for byte, keeping its header out of ours;
//  - a list's first tape entry holds, in its low 32 bits, the index past the list's last entry;
//  - a parser's implementation holds its index of structural characters and their count.
//   const auto [first, past] = simdjson_layout::tapeSpan(list);
// Pure functions on views; they read only what the views already point at.

#include <bit>
#include <cstddef>
#include <cstdint>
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

}  // namespace plugin::internal::simdjson_layout
