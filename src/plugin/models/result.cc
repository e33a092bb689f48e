#include "plugin/models/result.h"

#include <cstdint>
#include <new>
#include <optional>
#include <string_view>

#include "common/json_reader.h"
#include "plugin/models/internal/cell_document.h"
#include "plugin/models/internal/results_parse.h"

namespace plugin {

using internal::CellAccess;
using internal::CellStorage;
using internal::RowList;

using simdjson::dom::element;

// Readers for the records, found by the JSON reader through argument-dependent lookup.

common::Result<void> readValue(element value, Row& out, const common::JsonPath& path);
common::Result<void> readValue(element value, CellRows& out, const common::JsonPath& path);
common::Result<void> readValue(element value, ResultStatistics& out, const common::JsonPath& path);
common::Result<void> readValue(element value, ResultColumnMeta& out, const common::JsonPath& path);
common::Result<void> readValue(element value, ResultData& out, const common::JsonPath& path);
common::Result<void> readValue(element value, ResultResponse& out, const common::JsonPath& path);

// A row is a list of cells of any kind; a null row stays empty.
common::Result<void> readValue(element value, Row& out, const common::JsonPath& path) {
  if (value.is_null()) return {};
  simdjson::dom::array cells;
  if (value.get(cells)) return std::unexpected(common::jsonKindError(value, "an array", path));
  // The rows are reached one from the other (each row's first entry tells where the next begins),
  // a chain of loads the processor cannot run ahead of: on a large body nearly every row waited
  // for memory (100,000 rows: 11.5 ms). Each row asks for the tape as far ahead as it spans, so
  // the rows after it come from cache (2.2 ms).
  constexpr uintptr_t kReadAheadBytes = 4096;
  constexpr uintptr_t kCacheLine = 64;
  const auto [first, past] = CellAccess::tapeSpan(cells);
  const uintptr_t end = reinterpret_cast<uintptr_t>(past) + kReadAheadBytes;
  for (uintptr_t at = (reinterpret_cast<uintptr_t>(first) + kReadAheadBytes) & ~(kCacheLine - 1); at < end;
       at += kCacheLine) {
    __builtin_prefetch(reinterpret_cast<const void*>(at));
  }
  out = CellAccess::list(cells);
  return {};
}

// The rows' storage is joined to them once the whole body is read (decodeResults, decodeParts).
common::Result<void> readValue(element value, CellRows& out, const common::JsonPath& path) {
  RowList rows;
  if (auto ok = common::readValue(value, rows, path); !ok) return ok;
  out = CellAccess::rows(std::move(rows), nullptr);
  return {};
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

namespace {

common::Result<ResultResponse> decodeResults(common::Result<CellStorage> storage) {
  if (!storage) return std::unexpected(std::move(storage.error()));
  ResultResponse out;
  if (auto ok = readValue((*storage)->docs[0].root(), out, common::JsonPath{}); !ok)
    return std::unexpected(std::move(ok.error()));
  if (!out.Result || out.Result->Data.empty())
    return common::fail("unable to parse response, parsed response has no data");
  out.Result->Data = CellAccess::withStorage(std::move(out.Result->Data), std::move(*storage));
  return out;
}

// The value of the object's one member that the reader takes for `name`; nullopt when there is
// none or more than one (the reader would read each, the last one winning).
std::optional<element> onlyMember(element value, std::string_view name) {
  simdjson::dom::object object;
  if (value.get(object)) return std::nullopt;
  std::optional<element> found;
  for (simdjson::dom::key_value_pair member : object) {
    if (member.key != name && !common::jsonKeyFoldEquals(member.key, name)) continue;
    if (found) return std::nullopt;
    found = member.value;
  }
  return found;
}

// The body's record from its parts, or nullopt where anything differs from the plain case: the
// body is then decoded whole, which gives the same record or the error with its exact place.
std::optional<ResultResponse> decodeParts(const CellStorage& parts) {
  const element root = internal::partsRoot(*parts);
  ResultResponse out;
  if (!readValue(root, out, common::JsonPath{})) return std::nullopt;
  if (!out.Result || out.Result->Data.empty()) return std::nullopt;
  // The parts' rows are the body's "data" only if the member read is the one the parts were cut from.
  const auto result = onlyMember(root, "result");
  if (!result || !onlyMember(*result, "data")) return std::nullopt;
  const auto leadingRows = internal::partsLeadingRows(*parts);
  RowList rows;
  size_t count = out.Result->Data.size();
  for (simdjson::dom::array list : leadingRows) count += common::jsonLength(list);
  rows.reserve(count);
  const common::JsonPath path;
  for (simdjson::dom::array list : leadingRows) {
    for (element value : list) {
      Row row;
      if (!readValue(value, row, path)) return std::nullopt;
      rows.push_back(row);
    }
  }
  rows.insert(rows.end(), out.Result->Data.begin(), out.Result->Data.end());
  out.Result->Data = CellAccess::rows(std::move(rows), parts);
  return out;
}

}  // namespace

namespace detail {

common::Result<ResultResponse> TableFromJSON(std::string&& body, size_t partsMinBodyBytes) {
  // A body can be as large as the service cares to send; running out of memory on it fails this
  // query alone.
  try {
    if (auto parts = internal::parseResultsInParts(body, partsMinBodyBytes)) {
      if (auto decoded = decodeParts(*parts)) {
        std::string().swap(body);
        return std::move(*decoded);
      }
    }
    return decodeResults(internal::parseCellDocument(std::move(body)));
  } catch (const std::bad_alloc&) {
    return common::fail("out of memory parsing the query results");
  }
}

}  // namespace detail

common::Result<ResultResponse> TableFromJSON(std::string&& body) {
  return detail::TableFromJSON(std::move(body), internal::kPartsMinBodyBytes);
}

common::Result<ResultResponse> TableFromJSON(std::string_view body) {
  return TableFromJSON(common::paddedJsonCopy(body));
}

}  // namespace plugin
