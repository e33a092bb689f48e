#pragma once
// Inside the models library only: a large results body straight to its frame, a part at a time.
// The way through the table parses the whole body into one document, as large as the body twice
// over, and only then fills the frame from it; here each part of a few MB is parsed into a small
// document and its rows filled into the columns at once, before the next part reuses the
// document. The body and the frame are then most of what a query holds.
//   if (auto frame = internal::frameInParts(body, queryText, log)) return *frame;   // else via the table
// The parts are those of the parse in parts (results_parse.h), on the same two threads: each
// fills columns of its own, joined at the end. Nothing is decided here that the way through the
// table would decide otherwise: the route is taken only when every part parses, the record reads
// and every cell converts; anything else (or a body too small to cut) gives nullopt with the body
// as it came, and the table's way then gives the same frame or the exact error.
// Starts one thread (runTasks) and joins it before returning; parsers come from the process's pool.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "plugin/models/internal/results_parse.h"
#include "sdk/frames/frame.h"
#include "sdk/log/logger.h"

namespace plugin::internal {

// The frame ToDataFrames gives for `body`'s table, for `queryText`, with the query's fields
// logged as TableFromResults logs them; the body is released. nullopt when the route is not
// taken, the body then unchanged. A failure after the body was released (none is known) is given
// as it is; so is a frame whose guessed rows could never be sent (frameCanBeSent), the body then
// unchanged. `sourceNames`, when given and the route taken, receives the columns' service names.
std::optional<common::Result<sdk::Frame>> frameInParts(std::string& body, std::string_view queryText,
                                                       const sdk::Logger& log,
                                                       size_t minBodyBytes = kPartsMinBodyBytes,
                                                       size_t partBytes = kPartBytes,
                                                       std::vector<std::string>* sourceNames = nullptr);

}  // namespace plugin::internal
