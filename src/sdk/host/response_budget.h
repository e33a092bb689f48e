#pragma once
// The response budget of QueryData: each query's frames encoded one by one within the message's
// byte limit and the process's memory budget, and the protocol's defaults filled in (status,
// error source, the frames' reference IDs), as protocol.h's encodeQueryDataResponse describes.
//   EncodedResponses encoded = sdk::encodeResponses(std::move(response), maxBytes, &charge);
// Pure but for the memory budget it charges.

#include <cstddef>

#include "common/memory/memory_budget.h"
#include "sdk/host/data.h"
#include "sdk/host/response_wire.h"

namespace sdk {

// Frames are encoded one by one and dropped as soon as their bytes exist, so a large response is
// never held twice in frame form. The running total of the message decides whether a query's
// frames still fit within `maxBytes` (capped at kMaxResponseBytes); one that does not fit is still
// encoded to the end, to say how large it was. The bytes kept are charged to `charge` (when given)
// as the frames' memory goes back; a query whose bytes find no room in the budget is answered with
// the budget's text instead.
EncodedResponses encodeResponses(QueryDataResponse&& r, size_t maxBytes,
                                 common::memory::BudgetLease* charge = nullptr);

}  // namespace sdk
