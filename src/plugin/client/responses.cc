#include "plugin/client/responses.h"

#include "common/go_quote.h"
#include "common/json_reader.h"

namespace plugin {

namespace {

constexpr common::JsonField<ErrorResponse> kErrorFields[] = {
    common::jsonField<&ErrorResponse::ErrorCode>("error_code"),
    common::jsonField<&ErrorResponse::Message>("error_message"),
    common::jsonField<&ErrorResponse::MessageArgs>("error_message_args"),
};

constexpr common::JsonField<QueryResponse> kQueryFields[] = {
    common::jsonField<&QueryResponse::QueryId>("queryId"),
    common::jsonField<&QueryResponse::State>("state"),
    common::jsonField<&QueryResponse::ErrorCode>("error_code"),
    common::jsonField<&QueryResponse::ErrorMessage>("error_message"),
    common::jsonField<&QueryResponse::ErrorMessageArgs>("error_message_args"),
    common::jsonField<&QueryResponse::ResultCount>("result_count"),
    common::jsonField<&QueryResponse::RowsRead>("rows_read"),
    common::jsonField<&QueryResponse::DurationMs>("duration_ms"),
    common::jsonField<&QueryResponse::ReadProgress>("read_progress"),
    common::jsonField<&QueryResponse::WriteProgress>("write_progress"),
};

}  // namespace

// Found by the JSON reader through argument-dependent lookup.
common::Result<void> readValue(simdjson::dom::element v, ErrorResponse& r, const common::JsonPath& p) {
  return common::decodeObject(v, kErrorFields, r, p);
}
common::Result<void> readValue(simdjson::dom::element v, QueryResponse& r, const common::JsonPath& p) {
  return common::decodeObject(v, kQueryFields, r, p);
}

common::Result<ErrorResponse> decodeErrorResponse(std::string_view body) {
  ErrorResponse record;
  if (auto ok = common::decodeJson(body, record); !ok) return std::unexpected(std::move(ok.error()));
  return record;
}

common::Result<QueryResponse> decodeQueryResponse(std::string_view body) {
  QueryResponse record;
  if (auto ok = common::decodeJson(body, record); !ok) return std::unexpected(std::move(ok.error()));
  return record;
}

std::string renderErrorResponse(const ErrorResponse& record) {
  std::string out = "{";
  common::appendGoQuoted(out, record.ErrorCode);
  out += ' ';
  common::appendGoQuoted(out, record.Message);
  out += " [";
  for (size_t i = 0; i < record.MessageArgs.size(); ++i) {
    if (i > 0) out += ' ';
    common::appendGoQuoted(out, record.MessageArgs[i]);
  }
  out += "]}";
  return out;
}

}  // namespace plugin
