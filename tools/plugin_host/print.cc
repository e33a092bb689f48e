#include "tools/plugin_host/print.h"

#include <algorithm>
#include <cstdio>
#include <variant>
#include <vector>

#include "common/json_writer.h"
#include "common/time_format.h"

namespace tools {
namespace {

// Table cells stay on one line: control characters are shown escaped.
std::string oneLine(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    // The range test needs an unsigned value: where char is signed, UTF-8 bytes are negative and
    // would count as control characters.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c == '\r') out += "\\r";
    else if (c < 0x20 || c == 0x7f) {
      // Room for a backslash, x, two hex digits and the terminating NUL, as in \x1b.
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  return out;
}

// Width on screen, counting each UTF-8 sequence once.
size_t displayWidth(std::string_view s) {
  // UTF-8 continuation bytes have the top bits 10 and are skipped, so "é" with its two bytes
  // counts as 1. A double-width character also counts as 1.
  const auto starts = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; };
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), starts));
}

std::string formatTime(sdk::Time t) {
  return common::formatRFC3339Nano(common::instantFromUnixNanos(t.time_since_epoch().count()));
}

std::string cell(const sdk::Column& column, size_t row) {
  // Nulls are settled before the value is read, so the visitor sees the cells that hold one.
  if (column.isNull(row)) return "null";
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) return "null";
        else if constexpr (std::is_same_v<V, std::string_view> || std::is_same_v<V, std::string>) return oneLine(v);
        else if constexpr (std::is_same_v<V, sdk::Time>) return formatTime(v);
        else if constexpr (std::is_same_v<V, bool>) return v ? "true" : "false";
        else if constexpr (std::is_same_v<V, double>) {
          std::string out;
          common::appendJsonNumber(out, v);
          return out;
        } else {
          // Reached by the types not named above, which must be ones std::to_string accepts;
          // another kind of value type needs its own branch or this fails to compile.
          return std::to_string(v);
        }
      },
      column.value(row));
}

std::string header(const sdk::Field& field) {
  std::string h = field.name.empty() ? "(no name)" : oneLine(field.name);
  // Labels are what tell apart fields of the same name, as in "value {host=a} (type)".
  if (field.labels && !field.labels->empty()) {
    h += " {";
    bool first = true;
    for (const auto& [k, v] : *field.labels) {
      if (!first) h += ", ";
      first = false;
      h += oneLine(k) + "=" + oneLine(v);
    }
    h += '}';
  }
  h += " (";
  h += sdk::fieldTypeName(field.type());
  h += ')';
  return h;
}

std::string_view severityName(sdk::NoticeSeverity s) {
  switch (s) {
    case sdk::NoticeSeverity::Info: return "info";
    case sdk::NoticeSeverity::Warning: return "warning";
    case sdk::NoticeSeverity::Error: return "error";
  }
  return "info";
}

}  // namespace

std::string formatHealth(const sdk::CheckHealthResult& result) {
  std::string out = "Status: ";
  switch (result.status) {
    case sdk::HealthStatus::Ok: out += "OK"; break;
    case sdk::HealthStatus::Error: out += "ERROR"; break;
    default: out += "UNKNOWN"; break;
  }
  out += "\nMessage: " + result.message + "\n";
  if (!result.jsonDetails.empty()) out += "Details: " + result.jsonDetails + "\n";
  return out;
}

std::string formatResource(const sdk::CallResourceResponse& response) {
  std::string out = "Status: " + std::to_string(response.status) + "\n";
  for (const auto& [name, values] : response.headers) {
    for (const std::string& v : values) out += name + ": " + v + "\n";
  }
  out += "\n" + response.body;
  // Makes the output end in a line break without doubling one the body already has. An empty body
  // adds nothing after the blank line.
  if (!response.body.empty() && response.body.back() != '\n') out += '\n';
  return out;
}

std::string formatFrame(const sdk::Frame& frame) {
  std::string out = "Frame \"" + oneLine(frame.name) + "\"";
  if (!frame.refId.empty()) out += " (refId " + oneLine(frame.refId) + ")";
  out += ": " + std::to_string(frame.fields.size()) + " fields, " + std::to_string(frame.rows()) + " rows\n";
  if (frame.meta) {
    if (!frame.meta->type.empty()) out += "  Type: " + frame.meta->type + "\n";
    if (!frame.meta->executedQueryString.empty()) {
      out += "  Executed query: " + oneLine(frame.meta->executedQueryString) + "\n";
    }
    for (const sdk::Notice& n : frame.meta->notices) {
      out += "  Notice (" + std::string(severityName(n.severity)) + "): " + oneLine(n.text) + "\n";
    }
    if (frame.meta->custom) out += "  Custom: " + oneLine(*frame.meta->custom) + "\n";
  }
  // A frame without fields still shows its name, notices and query; only the table is left out.
  if (frame.fields.empty()) return out;

  // Whole table in memory first: column widths depend on every row.
  std::vector<std::vector<std::string>> columns;
  std::vector<size_t> widths;
  for (const sdk::Field& f : frame.fields) {
    // The header is the column's first entry, so it counts toward the width and is printed by the
    // same loop as the cells.
    std::vector<std::string> col{header(f)};
    for (size_t row = 0; row < f.size(); ++row) col.push_back(cell(f.values, row));
    size_t width = 0;
    for (const std::string& c : col) width = std::max(width, displayWidth(c));
    columns.push_back(std::move(col));
    widths.push_back(width);
  }
  size_t lines = 0;
  // Columns may differ in length. The longest sets the number of lines, and shorter ones are
  // filled with blanks.
  for (const auto& col : columns) lines = std::max(lines, col.size());
  for (size_t line = 0; line < lines; ++line) {
    std::string text = " ";
    for (size_t c = 0; c < columns.size(); ++c) {
      const std::string& v = line < columns[c].size() ? columns[c][line] : std::string();
      text += ' ';
      text += v;
      // Pads to the column width plus one: "ab" in a column of width 5 gets 4 blanks. The last
      // column is not padded, which avoids trailing blanks.
      if (c + 1 < columns.size()) text.append(widths[c] - displayWidth(v) + 1, ' ');
    }
    out += text + "\n";
  }
  return out;
}

std::string formatQueryData(const sdk::QueryDataResponse& response) {
  std::string out;
  for (const auto& [refId, r] : response.responses) {
    out += "Response " + refId + ": status " + std::to_string(r.status) + "\n";
    if (!r.error.empty()) {
      out += "  Error: " + oneLine(r.error);
      if (!r.errorSource.empty()) out += " (source " + r.errorSource + ")";
      out += "\n";
    }
    // Printed even when there is an error, since a response can carry both.
    for (const sdk::Frame& f : r.frames) out += formatFrame(f);
  }
  if (response.responses.empty()) out = "No responses\n";
  return out;
}

}  // namespace tools
