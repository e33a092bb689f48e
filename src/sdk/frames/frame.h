#pragma once
// Data frames as Grafana receives them: a name, a reference ID, typed fields with labels and
// config, and optional metadata (executed query string, custom JSON, notices, frame type).
//   sdk::Frame f; f.fields.emplace_back("time", sdk::FieldType::NullableTime, rows);
//   sdk::appendNotices(f, {{sdk::NoticeSeverity::Warning, "text"}});
// Plain values: not thread-safe while written; const access may be shared.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "sdk/frames/column.h"

namespace sdk {

// Label name -> value; ordered by name, the order they are written in.
using Labels = std::map<std::string, std::string>;

struct Field {
  Field(std::string name, FieldType type, size_t rows = 0) : name(std::move(name)), values(type, rows) {}

  std::string name;  // may be empty or repeat another field's name
  std::optional<Labels> labels;       // nullopt writes no "labels" key; an empty map writes {}
  std::optional<std::string> config;  // field config as JSON text, written as is when set
  Column values;

  FieldType type() const { return values.type(); }
  size_t size() const { return values.size(); }

  bool operator==(const Field&) const = default;
};

enum class NoticeSeverity : uint8_t { Info = 0, Warning = 1, Error = 2 };

// Which inspector tab a notice points to.
enum class InspectType : uint8_t { None = 0, Meta = 1, Error = 2, Data = 3, Stats = 4 };

struct Notice {
  NoticeSeverity severity = NoticeSeverity::Info;
  std::string text{};
  std::string link{};  // empty: none
  InspectType inspect = InspectType::None;

  bool operator==(const Notice&) const = default;
};

// The frame type of a wide time series.
inline constexpr std::string_view kFrameTypeTimeSeriesWide = "timeseries-wide";
// The frame type of log lines (timestamp, body, severity, id, labels).
inline constexpr std::string_view kFrameTypeLogLines = "log-lines";

// One figure of the query inspector's Stats tab: a name, a value and how the value reads.
struct QueryStat {
  std::string displayName;
  std::string unit;  // Grafana's unit id ("s", "bytes"); empty: a plain number
  double value = 0;

  bool operator==(const QueryStat&) const = default;
};

struct FrameMeta {
  std::string type;                      // frame type; empty: unset
  std::array<uint32_t, 2> typeVersion{};  // always written
  std::optional<std::string> custom;     // custom metadata as JSON text, written as is
  std::vector<QueryStat> stats;
  std::vector<Notice> notices;
  std::string preferredVisualisationType;  // "logs", "table", "graph", ...; empty: unset
  std::string executedQueryString;

  bool operator==(const FrameMeta&) const = default;
};

struct Frame {
  std::string name;
  std::string refId;
  std::vector<Field> fields;
  std::optional<FrameMeta> meta;  // nullopt writes no "meta" key

  // The length of the first field (0 without fields).
  size_t rows() const { return fields.empty() ? 0 : fields.front().size(); }

  bool operator==(const Frame&) const = default;
};

// The common length of the fields, or the error naming the first field whose length differs.
common::Result<size_t> rowLen(const Frame& frame);

// Names the fields in order. A list of another length changes nothing and fails.
common::Result<void> SetFieldNames(Frame& frame, std::vector<std::string> names);

// Appends notices to the frame's metadata, creating the metadata when the frame has none.
void appendNotices(Frame& frame, std::vector<Notice> notices);

// The metadata as compact JSON, in Grafana's key order:
// {"type":..,"typeVersion":[a,b],"custom":..,"stats":[..],"notices":[..],"preferredVisualisationType":..,
//  "executedQueryString":..},
// empty parts left out except typeVersion.
std::string frameMetaJson(const FrameMeta& meta);

// Labels as a JSON object with keys in byte order.
std::string labelsJson(const Labels& labels);

}  // namespace sdk
