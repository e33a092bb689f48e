/*
 * Turns the JSON text of a results body into a ResultResponse. A body passes through the public
 * overloads to the one that takes a size threshold, which hands it to parseResultsBody together
 * with readResultsRecord as the decoder. From the root element, the readValue overloads then work
 * downwards, each record's field table naming its JSON keys and the members they fill. Rows take a
 * path of their own through readRows, and a record without rows is turned into an error at the
 * end.
 */
#include "plugin/models/result.h"

#include "common/json_reader.h"
#include "plugin/models/internal/results_body.h"

namespace plugin {

using simdjson::dom::element;

// Readers for the records, found by the JSON reader through argument-dependent lookup.

common::Result<void> readValue(element value, CellRows& out, const common::JsonPath& path);
common::Result<void> readValue(element value, ResultStatistics& out, const common::JsonPath& path);
common::Result<void> readValue(element value, ResultColumnMeta& out, const common::JsonPath& path);
common::Result<void> readValue(element value, ResultData& out, const common::JsonPath& path);
common::Result<void> readValue(element value, ResultResponse& out, const common::JsonPath& path);

common::Result<void> readValue(element value, CellRows& out, const common::JsonPath& path) {
  return internal::readRows(value, out, path);
}

common::Result<void> readValue(element value, ResultStatistics& out, const common::JsonPath& path) {
  static constexpr common::JsonField<ResultStatistics> kFields[] = {
      common::jsonField<&ResultStatistics::Elapsed>("elapsed"),
      common::jsonField<&ResultStatistics::RowsRead>("rows_read"),
      common::jsonField<&ResultStatistics::BytesRead>("bytes_read"),
  };
  return common::decodeObject(value, kFields, out, path);
}

common::Result<void> readValue(element value, ResultColumnMeta& out, const common::JsonPath& path) {
  static constexpr common::JsonField<ResultColumnMeta> kFields[] = {
      common::jsonField<&ResultColumnMeta::Name>("name"),
      common::jsonField<&ResultColumnMeta::Type>("type"),
      common::jsonField<&ResultColumnMeta::DomainType>("domain_type"),
      common::jsonField<&ResultColumnMeta::DomainDescription>("domain_description"),
      common::jsonField<&ResultColumnMeta::DomainIsArray>("domain_is_array"),
      common::jsonField<&ResultColumnMeta::DomainInternalType>("domain_internal_type"),
      common::jsonField<&ResultColumnMeta::DomainInternalSubType>("domain_internal_subtype"),
  };
  return common::decodeObject(value, kFields, out, path);
}

common::Result<void> readValue(element value, ResultData& out, const common::JsonPath& path) {
  // The member's type picks the reader: "data" goes to the CellRows overload above, "statistics"
  // to the one for ResultStatistics. A new member of a record type needs a readValue overload of
  // its own.
  static constexpr common::JsonField<ResultData> kFields[] = {
      common::jsonField<&ResultData::Meta>("meta"),
      common::jsonField<&ResultData::Data>("data"),
      common::jsonField<&ResultData::Rows>("rows"),
      common::jsonField<&ResultData::RowsBeforeLimitAtLeast>("rows_before_limit_at_least"),
      common::jsonField<&ResultData::Statistics>("statistics"),
  };
  return common::decodeObject(value, kFields, out, path);
}

common::Result<void> readValue(element value, ResultResponse& out, const common::JsonPath& path) {
  static constexpr common::JsonField<ResultResponse> kFields[] = {
      common::jsonField<&ResultResponse::Result>("result"),
      common::jsonField<&ResultResponse::Offset>("offset"),
      common::jsonField<&ResultResponse::TotalCount>("total_count"),
      common::jsonField<&ResultResponse::Pagesize>("pagesize"),
  };
  return common::decodeObject(value, kFields, out, path);
}

namespace internal {

common::Result<ResultResponse> readResultsRecord(element root) {
  ResultResponse out;
  if (auto ok = readValue(root, out, common::JsonPath{}); !ok) return std::unexpected(std::move(ok.error()));
  // Checked only after the whole record is decoded, so an error from a reader is returned ahead of
  // this one. Result is tested first because reading Data through an empty optional is undefined.
  // For example, {"result":{"data":[]},"total_count":7} decodes and still fails here.
  if (!out.Result || out.Result->Data.empty())
    return common::fail("unable to parse response, parsed response has no data");
  return out;
}

}  // namespace internal

namespace detail {

// Lowering the threshold does not by itself force a split: cutRows also wants at least 1024 bytes,
// two processors and enough row boundaries.
common::Result<ResultResponse> TableFromJSON(std::string&& body, size_t partsMinBodyBytes) {
  return internal::parseResultsBody(std::move(body), internal::readResultsRecord, partsMinBodyBytes);
}

}  // namespace detail

common::Result<ResultResponse> TableFromJSON(std::string&& body) {
  return detail::TableFromJSON(std::move(body), internal::kPartsMinBodyBytes);
}

// The copy is a temporary string, so the call resolves to the rvalue overload and not back to this
// one. A named std::string passed without std::move lands here too, and is copied.
common::Result<ResultResponse> TableFromJSON(std::string_view body) {
  return TableFromJSON(common::paddedJsonCopy(body));
}

}  // namespace plugin
