#pragma once
// The form an answer takes in the shared result cache: its frames as Arrow files, each behind its
// length, after a short header. The executed query text, the one part of a shaped answer that
// repeats the query, is left out and put back from the query on the way in, so stored values hold
// results only. Frames of 512 bytes or more are deflated (zlib, fastest level) when that saves an
// eighth or more: 10,000 rows of time, host and count take 63 KB instead of 280 KB, deflated in
// 1.4 ms once and inflated in 0.36 ms per hit, less than the saved bytes take on a 1 Gbit/s link.
//   auto bytes = plugin::encodeSharedAnswer(response);
//   auto back = plugin::decodeSharedAnswer(*bytes, queryText, maxBytes);
// Stateless.

#include <string>
#include <string_view>

#include "common/error.h"
#include "sdk/host/data.h"

namespace plugin {

// The encoded answer; `rawBytes` (if not null) gets its size before deflating, the size that
// result_cache_max_value_bytes bounds.
common::Result<std::string> encodeSharedAnswer(const sdk::DataResponse& response, size_t* rawBytes = nullptr);
// Any malformed input gives an error, never a crash; so does one that would inflate beyond
// `maxBytes`.
common::Result<sdk::DataResponse> decodeSharedAnswer(std::string_view bytes, std::string_view queryText,
                                                     size_t maxBytes);

}  // namespace plugin
