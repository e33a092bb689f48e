#pragma once
// The stand-in service's built-in tables ("events", "alerts", "network_events", "events_all"):
// a few days of realistic rows ending at a given instant, the same rows for the same instant.
//   const tools::SampleTables tables = tools::makeSampleTables(std::chrono::system_clock::now());
//   const tools::SampleTable* t = tables.find("events");
// Immutable once made; share freely.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tools {

// How a column's cells are held and written in a results body.
enum class ColumnKind {
  Time,   // int64_t milliseconds since the Unix epoch, written as decimal text
  Text,   // std::string
  Int,    // int64_t, written as a JSON number
  Float,  // double
  Tags,   // std::vector<std::string>, written as a JSON list
};

struct ColumnDef {
  std::string_view name;
  std::string_view type;  // the service's type text, e.g. "LowCardinality(String)"
  ColumnKind kind;
};

// One cell; std::monostate is a null cell. Ordered (std::variant's <) for sorting and grouping.
using Value = std::variant<std::monostate, int64_t, double, std::string, std::vector<std::string>>;
using Row = std::vector<Value>;

struct SampleTable {
  std::string_view name;
  std::span<const ColumnDef> columns;
  std::vector<Row> rows;  // ascending by the "timestamp" column, which is always column 0
};

struct SampleTables {
  SampleTable events, alerts, networkEvents, eventsAll;
  // The table called `name` exactly, or nullptr.
  const SampleTable* find(std::string_view name) const;
};

// The columns of the table called `name`, or an empty span when there is no such table.
// Known without making any rows, so queries can be checked before the data exists.
std::span<const ColumnDef> tableSchema(std::string_view name);

// How far back the rows reach from `now`.
inline constexpr std::chrono::hours kSampleSpan{72};

// Makes all four tables with rows from `now` - kSampleSpan up to `now`, the same for the same `now`.
SampleTables makeSampleTables(std::chrono::system_clock::time_point now);

}  // namespace tools
