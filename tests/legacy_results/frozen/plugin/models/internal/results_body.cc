#include "plugin/models/internal/results_body.h"

#include <cstdint>
#include <new>
#include <optional>
#include <string_view>

#include "plugin/models/internal/cell_document.h"

namespace plugin {

// Found by the JSON reader's list reader through argument-dependent lookup.
common::Result<void> readValue(simdjson::dom::element value, Row& out, const common::JsonPath& path);

// A row is a list of cells of any kind; a null row stays empty.
common::Result<void> readValue(simdjson::dom::element value, Row& out, const common::JsonPath& path) {
  if (value.is_null()) return {};
  simdjson::dom::array cells;
  if (value.get(cells)) return std::unexpected(common::jsonKindError(value, "an array", path));
  // The rows are reached one from the other (each row's first entry tells where the next begins),
  // a chain of loads the processor cannot run ahead of: on a large body nearly every row waited
  // for memory. Each row asks for the tape as far ahead as it spans, so the rows after it come
  // from cache.
  constexpr uintptr_t kReadAheadBytes = 4096;
  constexpr uintptr_t kCacheLine = 64;
  const auto [first, past] = internal::simdjson_layout::tapeSpan(cells);
  const uintptr_t end = reinterpret_cast<uintptr_t>(past) + kReadAheadBytes;
  for (uintptr_t at = (reinterpret_cast<uintptr_t>(first) + kReadAheadBytes) & ~(kCacheLine - 1); at < end;
       at += kCacheLine) {
    __builtin_prefetch(reinterpret_cast<const void*>(at));
  }
  out = internal::CellAccess::list(cells);
  return {};
}

namespace internal {
namespace {

using simdjson::dom::element;

common::Result<ResultResponse> readWhole(common::Result<CellStorage> storage, RecordReader read) {
  if (!storage) return std::unexpected(std::move(storage.error()));
  auto out = read((*storage)->docs[0].root());
  if (!out) return out;
  out->Result->Data = CellAccess::withStorage(std::move(out->Result->Data), std::move(*storage));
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
// body is then read whole, which gives the same record or the error with its exact place.
std::optional<ResultResponse> readParts(const CellStorage& parts, RecordReader read) {
  const element root = partsRoot(*parts);
  auto out = read(root);
  if (!out) return std::nullopt;
  if (!rowsListIsTheRecords(root)) return std::nullopt;
  // Each part was written as a list, so its root is one.
  auto rowsOf = [](const simdjson::dom::document& part) { return part.root().get_array().value_unsafe(); };
  const auto leadingRows = partsLeadingRows(*parts);
  RowList rows;
  size_t count = out->Result->Data.size();
  for (const simdjson::dom::document& part : leadingRows) count += common::jsonLength(rowsOf(part));
  rows.reserve(count);
  const common::JsonPath path;
  for (const simdjson::dom::document& part : leadingRows) {
    for (element value : rowsOf(part)) {
      Row row;
      if (!readValue(value, row, path)) return std::nullopt;
      rows.push_back(row);
    }
  }
  rows.insert(rows.end(), out->Result->Data.begin(), out->Result->Data.end());
  out->Result->Data = CellAccess::rows(std::move(rows), parts);
  return std::move(*out);
}

}  // namespace

bool rowsListIsTheRecords(element root) {
  const auto result = onlyMember(root, "result");
  return result && onlyMember(*result, "data");
}

common::Result<ResultResponse> parseResultsBody(std::string&& body, RecordReader read, size_t partsMinBodyBytes) {
  // A body can be as large as the service cares to send; running out of memory on it fails this
  // query alone.
  try {
    if (auto parts = parseResultsInParts(body, partsMinBodyBytes)) {
      if (auto record = readParts(*parts, read)) {
        std::string().swap(body);
        return std::move(*record);
      }
    }
    return readWhole(parseCellDocument(std::move(body)), read);
  } catch (const std::bad_alloc&) {
    return common::fail("out of memory parsing the query results");
  }
}

common::Result<void> readRows(element value, CellRows& out, const common::JsonPath& path) {
  RowList rows;
  if (auto ok = common::readValue(value, rows, path); !ok) return ok;
  out = CellAccess::rows(std::move(rows), nullptr);
  return {};
}

}  // namespace internal
}  // namespace plugin
