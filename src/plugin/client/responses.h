#pragma once
// The query service's error and status bodies, decoded only, and the braced rendering of an
// error record that error texts carry.
//   auto rec = plugin::decodeErrorResponse(body);   // then plugin::renderErrorResponse(*rec)
// Pure functions; safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace plugin {

// The body the service sends with an error status.
struct ErrorResponse {
  std::string ErrorCode;                 // "error_code"
  std::string Message;                   // "error_message"
  std::vector<std::string> MessageArgs;  // "error_message_args"
};

// The answer to a submit and to each status request.
struct QueryResponse {
  std::optional<std::string> QueryId;  // "queryId"; absent (missing or null) differs from ""
  std::string State;                   // "COMPLETE", "CANCELLED", "ERROR"; anything else: running
  std::string ErrorCode;               // "error_code"
  std::string ErrorMessage;            // "error_message"
  std::vector<std::string> ErrorMessageArgs;  // "error_message_args"
  int64_t ResultCount = 0;             // "result_count"
  int64_t RowsRead = 0;                // "rows_read"
  int64_t DurationMs = 0;              // "duration_ms"
  int64_t ReadProgress = 0;            // "read_progress"
  int64_t WriteProgress = 0;           // "write_progress"
};

// Missing keys and null leave fields empty; a value of the wrong kind fails with the JSON
// reader's text. The literal null decodes to the all-empty record.
common::Result<ErrorResponse> decodeErrorResponse(std::string_view body);
// As above; the integer fields also refuse fractions, exponents and numbers beyond 64 bits.
common::Result<QueryResponse> decodeQueryResponse(std::string_view body);

// {"E1" "down" ["a" "b"]}: the quoted code, message and arguments, as Go's %q prints the record.
std::string renderErrorResponse(const ErrorResponse& record);

}  // namespace plugin
