// The results route against the route as it was before its rewrite (tests/legacy_results): the
// same frames byte for byte in Arrow, or the same error texts with the same blame, for
// - the input as a results body, to frames and to the table the schema queries read, and through
//   the frame in parts alone with parts of a few hundred bytes, where those take it;
// - the input as a list of rows, converted into columns of every type: the column types come
//   from the input's length, so that every converter meets every cell.

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "legacy_results/legacy_results.h"
#include "legacy_results/route_outcome.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(fuzzText(data, size));
  const legacy_results::FramesOutcome before = legacy_results::framesFromBody(body, "q");
  ZK_FUZZ_CHECK(legacy_results::currentFramesFromBody(body, "q") == before,
                "a body gives the frames, or the failure, it gave before");
  const auto inParts = legacy_results::currentFramesInParts(body, "q", 256);
  ZK_FUZZ_CHECK(!inParts || *inParts == before, "a body the parts take gives the frames it gave before");
  ZK_FUZZ_CHECK(legacy_results::currentTableFromBody(body) == legacy_results::tableFromBody(body),
                "a body gives the table, or the failure, it gave before");

  static const char* const kTypes[] = {"string", "guid", "timespan", "dynamic", "datetime", "timestamp",
                                       "int",    "long", "real",     "bool",    "decimal"};
  std::vector<std::string> types;
  for (size_t k = 0; k < 4; ++k) types.emplace_back(kTypes[(size + 3 * k) % std::size(kTypes)]);
  ZK_FUZZ_CHECK(legacy_results::currentFramesFromRows(types, body, "q") == legacy_results::framesFromRows(types, body, "q"),
                "rows convert as they did before");
  return 0;
}
