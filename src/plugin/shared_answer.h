#pragma once
// The form an answer takes in the shared result cache: its frames as Arrow files, each behind its
// length, after a short header. The executed query text, the one part of a shaped answer that
// repeats the query, is left out and put back from the query on the way in, so stored values hold
// results only. The Arrow bytes are stored uncompressed.
//   auto bytes = plugin::encodeSharedAnswer(response);
//   auto back = plugin::decodeSharedAnswer(*bytes, queryText);
// Stateless.

#include <string>
#include <string_view>

#include "common/error.h"
#include "sdk/host/data.h"

namespace plugin {

common::Result<std::string> encodeSharedAnswer(const sdk::DataResponse& response);
// Any malformed input gives an error, never a crash.
common::Result<sdk::DataResponse> decodeSharedAnswer(std::string_view bytes, std::string_view queryText);

}  // namespace plugin
