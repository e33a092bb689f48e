#pragma once
// Deterministic, realistic results bodies of the query service: a JSON object with "result"
// ("meta", "data", "rows", "rows_before_limit_at_least", "statistics"), "offset", "total_count"
// and "pagesize". The same options always give the same bytes.
//   std::string body = plugin::detail::generateResultsBody({.rows = 10'000, .seed = 7});
// Pure functions; safe from any thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace plugin::detail {

struct ResultsBodyOptions {
  size_t rows = 1000;
  uint64_t seed = 1;
  // Epoch milliseconds of the first row; each later row is a little later.
  int64_t startMs = 1'700'000'000'000;
};

// One column of the generated bodies, as the service describes it in "meta".
struct GeneratedColumn {
  std::string_view name;
  std::string_view type;
};

// The columns every generated body has, in order. Between them they cover every cell kind: epoch
// millisecond texts, texts with non-ASCII characters and escapes, nulls, unsigned 64-bit counts,
// floats, lists and objects.
std::span<const GeneratedColumn> generatedColumns();

// A whole results body.
std::string generateResultsBody(const ResultsBodyOptions& options);

}  // namespace plugin::detail
