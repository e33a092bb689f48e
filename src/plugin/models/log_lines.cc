/*
 * Turns a result table into a Grafana log lines frame, one line per row. The first time column
 * becomes the timestamp. The columns for body, level and id are found by configured or well-known
 * names, and the columns not taken go into a JSON labels field. Without a time column the table
 * comes back as it was, with a warning notice added. The query text is read with RE2 for search
 * words and a row limit, which go into the frame's custom metadata. Roles are settled before any
 * cell is read, and linked columns are moved out of the table last, because the earlier steps
 * still read them.
 */
#include "plugin/models/log_lines.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include <re2/re2.h>

#include "common/json_writer.h"
#include "common/time_format.h"
#include "plugin/models/table.h"

namespace plugin {
namespace {

// These lists are compared with lowercased column names, so the entries must be lowercase. Their
// order has no weight: the first matching column of the table wins.
constexpr std::array kBodyNames{"message", "msg", "body", "description", "rule_name"};
constexpr std::array kLevelNames{"severity", "level", "log_level", "priority"};
constexpr std::array kIdNames{"event_id", "alert_id", "id"};

// Level words by Grafana level; everything else is "unknown".
constexpr std::array<std::pair<std::string_view, std::string_view>, 31> kLevelWords{{
    {"critical", "critical"}, {"crit", "critical"},   {"fatal", "critical"},   {"emerg", "critical"},
    {"emergency", "critical"}, {"alert", "critical"}, {"panic", "critical"},   {"very high", "critical"},
    {"high", "error"},        {"error", "error"},     {"err", "error"},        {"severe", "error"},
    {"failure", "error"},     {"medium", "warning"},  {"moderate", "warning"}, {"warning", "warning"},
    {"warn", "warning"},      {"low", "info"},        {"info", "info"},        {"information", "info"},
    {"informational", "info"}, {"notice", "info"},    {"debug", "debug"},      {"dbug", "debug"},
    {"verbose", "debug"},     {"trace", "trace"},     {"unknown", "unknown"},  {"none", "unknown"},
    {"very low", "info"},     {"note", "info"},       {"fine", "debug"},
}};
// Syslog severities 0 (emergency) to 7 (debug).
constexpr std::array<std::string_view, 8> kSyslogLevels{"critical", "critical", "critical", "error",
                                                        "warning",  "info",     "info",     "debug"};

// Changes only A to Z, whatever the locale; the bytes of UTF-8 text outside ASCII pass through as
// they are.
std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The caller must lowercase the name first; the comparison itself is exact.
template <size_t N>
bool oneOf(std::string_view lowered, const std::array<const char*, N>& names) {
  return std::any_of(names.begin(), names.end(), [&](const char* n) { return lowered == n; });
}

// The cell as text for the body and labels; nullopt for null.
std::optional<std::string> cellText(const sdk::Column& c, size_t row) {
  if (c.isNull(row)) return std::nullopt;
  switch (sdk::kindOf(c.type())) {
    case sdk::ValueKind::Text:
    case sdk::ValueKind::Json: return std::string(c.text(row));
    case sdk::ValueKind::Time: return common::formatRFC3339Nano(common::instantFromUnixNanos(c.time(row).time_since_epoch().count()));
    case sdk::ValueKind::Int32: return std::to_string(c.int32(row));
    case sdk::ValueKind::Int64: return std::to_string(c.int64(row));
    case sdk::ValueKind::Float64: {
      // The shortest form of a double that reads back the same takes at most 24 characters, so the
      // buffer suffices and the error code is not looked at.
      std::array<char, 32> buf{};
      const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), c.float64(row));
      return std::string(buf.data(), r.ptr);
    }
    case sdk::ValueKind::Bool: return std::string(c.boolean(row) ? "true" : "false");
  }
  return std::nullopt;
}

// Integers go through their decimal text, so they follow the same rule as text cells: 3 becomes
// "3" and then "error", while 12 is "unknown".
std::string_view levelOfCell(const sdk::Column& c, size_t row) {
  if (c.isNull(row)) return "unknown";
  switch (sdk::kindOf(c.type())) {
    case sdk::ValueKind::Int32: return logLevelFor(std::to_string(c.int32(row)));
    case sdk::ValueKind::Int64: return logLevelFor(std::to_string(c.int64(row)));
    case sdk::ValueKind::Float64: {
      const double v = c.float64(row);
      // The range is tested before the cast because converting a double that does not fit an int
      // is undefined; NaN fails the first comparison. 3.0 gives "error", 3.5 gives "unknown".
      if (v >= 0 && v <= 7 && v == static_cast<double>(static_cast<int>(v))) return kSyslogLevels[static_cast<size_t>(v)];
      return "unknown";
    }
    case sdk::ValueKind::Text: return logLevelFor(c.text(row));
    default: return "unknown";
  }
}

// Field index by the service's column name, exact first, then in any case; -1 when none.
int findField(const std::vector<std::string>& names, std::string_view wanted) {
  if (wanted.empty()) return -1;
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == wanted) return static_cast<int>(i);
  }
  // A second pass, so that an exact match later in the table beats an earlier one that differs in
  // case: for "level" among "Level", "level" the result is 1.
  const std::string lowered = lowerAscii(wanted);
  for (size_t i = 0; i < names.size(); ++i) {
    if (lowerAscii(names[i]) == lowered) return static_cast<int>(i);
  }
  return -1;
}

// Walks the columns, not the candidates, so the leftmost matching column is taken. `skip` is the
// index of the time column, which must not get a second role.
template <size_t N>
int findByNames(const std::vector<std::string>& names, const std::array<const char*, N>& candidates, int skip) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (static_cast<int>(i) != skip && oneOf(lowerAscii(names[i]), candidates)) return static_cast<int>(i);
  }
  return -1;
}

// The custom metadata of the table with the search words and the row bound added.
std::string logsCustom(const std::optional<std::string>& tableCustom, std::string_view queryText) {
  common::JsonWriter extra;
  extra.beginObject();
  extra.key("searchWords");
  extra.beginArray();
  for (const std::string& w : querySearchWords(queryText)) extra.string(w);
  extra.endArray();
  if (auto limit = queryRowLimit(queryText)) {
    extra.key("limit");
    extra.integer(*limit);
  }
  extra.endObject();
  std::string added = extra.take();
  // The table's custom metadata is our own object ({"ColumnTypes":[...]}): its keys come first.
  if (!tableCustom || tableCustom->size() < 2 || tableCustom->front() != '{' || tableCustom->back() != '}') return added;
  // Joining onto an empty object would leave a comma right after the brace, which is not JSON.
  if (*tableCustom == "{}") return added;
  // Joins two objects as text: {"a":1} loses its closing brace, gets a comma, and {"b":2} is
  // appended from its second character, giving {"a":1,"b":2}.
  std::string out = tableCustom->substr(0, tableCustom->size() - 1);
  out += ',';
  out.append(added, 1);
  return out;
}

// The character before the operator may be neither "!" nor a word character, so the words of !has
// and !contains are not collected. The one group captures the literal with its quotes, as unquote
// expects.
const re2::RE2& searchPattern() {
  static const re2::RE2 pattern(
      R"((?i)(?:^|[^!\w])(?:has|contains|has_cs|contains_cs|==)\s*("(?:[^"\\\n]|\\.)*"|'(?:[^'\\\n]|\\.)*'))");
  return pattern;
}

// Eighteen digits at most always fit an int64_t, so reading the number cannot overflow; a longer
// run of digits does not match at all.
const re2::RE2& limitPattern() {
  static const re2::RE2 pattern(R"((?i)\|\s*(?:take|limit)\s+(\d{1,18})\b)");
  return pattern;
}

// A KQL string literal's text: the quotes dropped and its escapes read.
std::string unquote(std::string_view literal) {
  std::string out;
  // Needs both quotes to be there, which searchPattern guarantees; a shorter literal would make
  // the length wrap around.
  const std::string_view inner = literal.substr(1, literal.size() - 2);
  for (size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] != '\\' || i + 1 == inner.size()) {
      out += inner[i];
      continue;
    }
    const char e = inner[++i];
    // After a backslash, n, t and r give control characters; any other character stands for
    // itself, which covers escaped quotes and backslashes.
    out += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
  }
  return out;
}

}  // namespace

std::string_view logLevelFor(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // Only a single digit counts as a syslog severity: "4" is "warning", but "8" and "10" fall
  // through to the words and end as "unknown".
  if (value.size() == 1 && value[0] >= '0' && value[0] <= '7') return kSyslogLevels[static_cast<size_t>(value[0] - '0')];
  const std::string lowered = lowerAscii(value);
  for (const auto& [word, level] : kLevelWords) {
    if (lowered == word) return level;
  }
  return "unknown";
}

// Words come in order of first appearance, without empty ones or repeats. Words that differ only
// in case are both kept.
std::vector<std::string> querySearchWords(std::string_view queryText) {
  std::vector<std::string> words;
  re2::StringPiece input(queryText.data(), queryText.size());
  re2::StringPiece literal;
  while (re2::RE2::FindAndConsume(&input, searchPattern(), &literal)) {
    std::string word = unquote(std::string_view(literal.data(), literal.size()));
    if (!word.empty() && std::find(words.begin(), words.end(), word) == words.end()) words.push_back(std::move(word));
  }
  return words;
}

// The last bound in the text wins: "T | take 100 | limit 10" gives 10. Without one the result is
// nullopt.
std::optional<int64_t> queryRowLimit(std::string_view queryText) {
  re2::StringPiece input(queryText.data(), queryText.size());
  int64_t n = 0;
  std::optional<int64_t> last;
  while (re2::RE2::FindAndConsume(&input, limitPattern(), &n)) last = n;
  return last;
}

common::Result<sdk::Frame> LogLinesFromTable(sdk::Frame table, const LogLineColumns& columns,
                                             std::string_view queryText,
                                             const std::vector<std::string>& sourceNames,
                                             const std::function<bool(std::string_view)>& linked) {
  const size_t rows = table.rows();
  std::vector<std::string> names = sourceNames;
  // `names` must run parallel to the table's fields, since it is indexed by field below. A list of
  // another length cannot be matched up, so names are derived from the titles instead.
  if (names.size() != table.fields.size()) {
    names.clear();
    for (const sdk::Field& f : table.fields) names.push_back(columnNameFromTitle(f.name));
  }

  int time = -1;
  for (size_t i = 0; i < table.fields.size() && time < 0; ++i) {
    if (sdk::kindOf(table.fields[i].type()) == sdk::ValueKind::Time) time = static_cast<int>(i);
  }
  if (time < 0) {
    sdk::appendNotices(table, {{sdk::NoticeSeverity::Warning, std::string(kNoTimeFieldNotice)}});
    return table;
  }
  int body = findField(names, columns.Body);
  // The well-known names are tried only when the configured column is unset or not in the table.
  if (body < 0) body = findByNames(names, kBodyNames, time);
  int level = findField(names, columns.Level);
  if (level < 0) level = findByNames(names, kLevelNames, time);
  const int id = findByNames(names, kIdNames, time);
  auto used = [&](size_t i) {
    const int k = static_cast<int>(i);
    return k == time || k == body || k == level || k == id;
  };

  sdk::Frame out;
  out.name = std::move(table.name);
  out.refId = std::move(table.refId);
  sdk::FrameMeta meta;
  meta.type = std::string(sdk::kFrameTypeLogLines);
  meta.preferredVisualisationType = "logs";
  if (table.meta) {
    meta.executedQueryString = std::move(table.meta->executedQueryString);
    meta.stats = std::move(table.meta->stats);
    meta.notices = std::move(table.meta->notices);
  }
  // Reads the table's own custom text, which the moves above left in place.
  meta.custom = logsCustom(table.meta ? table.meta->custom : std::nullopt, queryText);
  out.meta = std::move(meta);

  // Copied, not moved: the configured body or level may name this same column, and the loops below
  // would then read it.
  sdk::Field timestamp = table.fields[static_cast<size_t>(time)];
  timestamp.name = "timestamp";
  timestamp.labels.reset();
  timestamp.config.reset();
  out.fields.push_back(std::move(timestamp));

  sdk::Field bodyField("body", sdk::FieldType::String, rows);
  sdk::Field labels("labels", sdk::FieldType::Json, rows);
  std::string line;
  common::JsonWriter labelJson;
  for (size_t r = 0; r < rows; ++r) {
    line.clear();
    labelJson = common::JsonWriter();
    labelJson.beginObject();
    for (size_t i = 0; i < table.fields.size(); ++i) {
      const bool inLabels = !used(i);
      // Without a body column the line is built from every column but the time, level and id
      // included, such as "host=a level=high". Those two still stay out of the labels.
      const bool inLine = body < 0 && static_cast<int>(i) != time;
      if (!inLabels && !inLine) continue;
      auto text = cellText(table.fields[i].values, r);
      // A null cell is left out of both the line and the labels.
      if (!text) continue;
      if (inLine) {
        if (!line.empty()) line += ' ';
        line += names[i];
        line += '=';
        line += *text;
      }
      if (inLabels) {
        labelJson.key(names[i]);
        labelJson.string(*text);
      }
    }
    labelJson.endObject();
    if (body >= 0) {
      // A null body becomes an empty line, so the row is kept.
      line = cellText(table.fields[static_cast<size_t>(body)].values, r).value_or("");
    }
    if (auto ok = bodyField.values.setText(r, line); !ok) return std::unexpected(ok.error());
    if (auto ok = labels.values.setText(r, labelJson.str()); !ok) return std::unexpected(ok.error());
  }
  out.fields.push_back(std::move(bodyField));

  if (level >= 0) {
    sdk::Field severity("severity", sdk::FieldType::String, rows);
    const sdk::Column& source = table.fields[static_cast<size_t>(level)].values;
    for (size_t r = 0; r < rows; ++r) {
      // Null or unrecognised levels are written as "unknown", so each row gets a severity.
      if (auto ok = severity.values.setText(r, levelOfCell(source, r)); !ok) return std::unexpected(ok.error());
    }
    out.fields.push_back(std::move(severity));
  }
  if (id >= 0) {
    sdk::Field idField("id", sdk::FieldType::NullableString, rows);
    const sdk::Column& source = table.fields[static_cast<size_t>(id)].values;
    for (size_t r = 0; r < rows; ++r) {
      auto text = cellText(source, r);
      // A missing id is left unwritten rather than set to empty text, hence the nullable field.
      if (!text) continue;
      if (auto ok = idField.values.setText(r, *text); !ok) return std::unexpected(ok.error());
    }
    out.fields.push_back(std::move(idField));
  }
  out.fields.push_back(std::move(labels));
  // Linked columns are added as fields of their own, even if they also serve as body, level, id or
  // label. Moving them is possible only here, after the last read of the table's cells.
  if (linked) {
    for (size_t i = 0; i < table.fields.size(); ++i) {
      if (static_cast<int>(i) == time || !linked(names[i])) continue;
      sdk::Field kept = std::move(table.fields[i]);
      // The field takes the same name that `linked` was asked about, in place of the table's
      // title.
      kept.name = names[i];
      out.fields.push_back(std::move(kept));
    }
  }
  return out;
}

}  // namespace plugin
