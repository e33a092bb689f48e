#include "sdk/host/response_budget.h"

#include <algorithm>
#include <new>
#include <string>
#include <utility>

#include "sdk/frames/arrow.h"

namespace sdk {
namespace {

// What a response entry costs on the wire besides its frames' bytes: the map entry's and the
// message's tags and length prefixes, the status, the key, the error and its source. Generous,
// so that the sum of these never underestimates the message.
constexpr size_t kEntryOverhead = 64;
constexpr size_t kFrameOverhead = 16;  // a frame's tag and length prefix
constexpr size_t kLongestOwnError = 160;  // the errors set below, with their numbers

size_t entryBytes(const std::string& refId, const DataResponse& d) {
  return kEntryOverhead + refId.size() + std::max(d.error.size(), kLongestOwnError) + d.errorSource.size();
}

}  // namespace

EncodedResponses encodeResponses(QueryDataResponse&& r, size_t maxBytes, common::memory::BudgetLease* charge) {
  maxBytes = std::min(maxBytes, kMaxResponseBytes);
  EncodedResponses encoded;
  encoded.reserve(r.responses.size());
  size_t used = 0;  // bytes of the message so far, overestimated
  for (auto& [refId, d] : r.responses) {
    EncodedDataResponse out;
    const size_t fixedBytes = entryBytes(refId, d);
    size_t arrowBytes = 0;  // the frames' encodings
    size_t wireBytes = 0;   // the same with their prefixes
    bool tooLarge = false;
    // The frames kept so far go, and with them their charge.
    const auto dropFrames = [&] {
      if (charge)
        for (const std::string& kept : out.frames) charge->shrinkBy(kept.size());
      out.frames.clear();
    };
    try {
      for (Frame& frame : d.frames) {
        if (frame.refId.empty()) frame.refId = refId;
        auto bytes = marshalArrow(std::move(frame));
        frame = Frame{};
        if (!bytes) {
          dropFrames();
          d.error = common::wrap("failed to encode data frame", std::move(bytes.error())).text();
          d.errorSource.clear();
          tooLarge = false;
          wireBytes = 0;
          break;
        }
        arrowBytes += bytes->size();
        wireBytes += bytes->size() + kFrameOverhead;
        if (!tooLarge && used + fixedBytes + wireBytes > maxBytes) {
          tooLarge = true;
          dropFrames();
        }
        if (!tooLarge && charge && !charge->growTo(charge->bytes() + bytes->size())) {
          dropFrames();
          d.error = common::memory::budgetExceededText(common::memory::processBudget().limit());
          d.errorSource.clear();
          d.status = 0;
          wireBytes = 0;
          break;
        }
        if (!tooLarge) out.frames.push_back(std::move(*bytes));
      }
    } catch (const std::bad_alloc&) {
      dropFrames();
      d.error = "out of memory while encoding the result";
      d.errorSource.clear();
      d.status = 0;  // a status the handler set for its frames no longer holds
      tooLarge = false;
      wireBytes = 0;
    }
    d.frames.clear();
    if (tooLarge) {
      d.error = "the result is too large to send to Grafana: " + std::to_string(arrowBytes) +
                " bytes; narrow the query or add a take/limit";
      d.errorSource.clear();
      d.status = 0;
      wireBytes = 0;
    }
    used += entryBytes(refId, d) + wireBytes;
    // Grafana reads an unset status as 500 even without an error, and shows an error's source
    // only when one is given.
    int32_t status = d.status;
    if (status < 100 || status > 599) status = d.error.empty() ? 200 : 500;
    out.status = status;
    out.errorSource = !d.error.empty() && d.errorSource.empty() ? "plugin" : std::move(d.errorSource);
    out.error = std::move(d.error);
    encoded.emplace_back(refId, std::move(out));
  }
  return encoded;
}

}  // namespace sdk
