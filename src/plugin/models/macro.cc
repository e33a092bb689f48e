/*
 * Replaces time macros in a query text with text computed from MacroData. One regular expression
 * finds each macro, the match is split into a name and an optional argument, and a table maps the
 * name to the function that writes the replacement. The pattern and the table are built once, on
 * first use, and then only read. The names in the pattern and the keys of the table have to agree:
 * a key the pattern lacks is never looked up, and a name without a key makes the interpolation
 * fail.
 */
#include "plugin/models/macro.h"

#include <vector>

#include <re2/re2.h>

namespace plugin {
namespace {

// "$__" and a name, then optionally an argument list without parentheses; RE2's \s is space, tab,
// line feed, carriage return and form feed.
constexpr std::string_view kMacroPattern =
    R"(\$__(timeFilter|timeFrom|timeTo|timeInterval)(\([a-zA-Z0-9_\s\[\]\"\'.-]*?\))?)";

const re2::RE2& macroPattern() {
  static const re2::RE2 pattern{re2::StringPiece(kMacroPattern.data(), kMacroPattern.size())};
  return pattern;
}

std::string datetime(const common::Instant& t) { return "datetime(" + common::formatRFC3339Nano(t) + ")"; }

// The fields of a match split at "(" and ")", empty ones dropped: the name, then the argument.
std::vector<std::string_view> splitAtParentheses(std::string_view match) {
  // The views point into `match`, so they are usable only while the matched text lives.
  std::vector<std::string_view> fields;
  size_t start = 0;
  // Running one step past the last character makes the end act as a separator, so a name without
  // parentheses is still stored. "$__timeFilter(a)" gives "$__timeFilter" and "a";
  // "$__timeFilter()" gives the name alone.
  for (size_t i = 0; i <= match.size(); ++i) {
    if (i == match.size() || match[i] == '(' || match[i] == ')') {
      if (i > start) fields.push_back(match.substr(start, i - start));
      start = i + 1;
    }
  }
  return fields;
}

}  // namespace

std::string timeFromMacro(std::string_view, const MacroData& data, const sdk::Logger&) {
  return datetime(data.TimeRange.From);
}

std::string timeToMacro(std::string_view, const MacroData& data, const sdk::Logger&) {
  return datetime(data.TimeRange.To);
}

std::string timeFilterMacro(std::string_view argument, const MacroData& data, const sdk::Logger& log) {
  // The argument goes in as it comes; Interpolate has already quoted it where needed. Empty
  // parentheses and no parentheses both lead to the default column.
  const std::string column = argument.empty() ? std::string("TimeGenerated") : std::string(argument);
  std::string result = column + " >= " + datetime(data.TimeRange.From) + " and " + column +
                       " <= " + datetime(data.TimeRange.To);
  log.debug("Time String", {{"value", result}});
  return result;
}

std::string timeIntervalMacro(std::string_view, const MacroData& data, const sdk::Logger&) {
  // Only zero is replaced, giving "1000ms".
  const int64_t ms = data.intervalMS == 0 ? 1000 : data.intervalMS;
  return std::to_string(ms) + "ms";
}

std::string quoteForSpacesDotsDashes(std::string_view text) {
  const bool wantsQuoting = text.find_first_of(" .-") != std::string_view::npos;
  // One bracket or quote anywhere leaves the text as it is: "my col" becomes "['my col']", while
  // "['my col']" is not wrapped twice.
  const bool alreadyQuoted = text.find_first_of("[]'\"") != std::string_view::npos;
  if (wantsQuoting && !alreadyQuoted) return "['" + std::string(text) + "']";
  return std::string(text);
}

const std::map<std::string, MacroFunction, std::less<>>& macroTable() {
  static const std::map<std::string, MacroFunction, std::less<>> table = {
      {"$__timeFrom", &timeFromMacro},
      {"$__timeTo", &timeToMacro},
      {"$__timeFilter", &timeFilterMacro},
      {"$__timeInterval", &timeIntervalMacro},
  };
  return table;
}

common::Result<void> prepareMacros() {
  // Called only to build the table now instead of during the first query.
  macroTable();
  if (!macroPattern().ok()) return common::fail("macro pattern does not compile: " + macroPattern().error());
  return {};
}

bool containsMacro(std::string_view text) {
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), macroPattern());
}

common::Result<std::string> Interpolate(const MacroData& data, std::string_view queryText, const sdk::Logger& log) {
  const re2::RE2& pattern = macroPattern();
  const re2::StringPiece text(queryText.data(), queryText.size());
  std::string out;
  out.reserve(queryText.size() + 64);
  std::vector<std::string> errors;
  size_t pos = 0;
  re2::StringPiece match;
  while (pos <= queryText.size() && pattern.Match(text, pos, text.size(), re2::RE2::UNANCHORED, &match, 1)) {
    // `match` points into the whole text even when the search starts at `pos`, so the difference
    // is an offset from the start of the query.
    const auto start = static_cast<size_t>(match.data() - text.data());
    out.append(queryText, pos, start - pos);
    const std::vector<std::string_view> fields = splitAtParentheses(std::string_view(match.data(), match.size()));
    const std::string_view name = fields.empty() ? std::string_view() : fields[0];
    const std::string argument = fields.size() > 1 ? quoteForSpacesDotsDashes(fields[1]) : std::string();
    const auto fn = macroTable().find(name);
    if (fn == macroTable().end()) {
      // Collected rather than returned at once, so that one error text names every failed macro.
      errors.push_back("failed to interpolate, could not find function '" + std::string(name) + "'");
    } else {
      out += fn->second(argument, data, log);
    }
    // The search resumes after the macro in the query, so inserted text is never searched for
    // macros.
    pos = start + match.size();
    if (match.empty()) {  // the pattern never matches empty text; guard the loop all the same
      if (pos < queryText.size()) out += queryText[pos];
      ++pos;
    }
  }
  if (pos < queryText.size()) out.append(queryText, pos);
  if (!errors.empty()) {
    std::string joined;
    for (size_t i = 0; i < errors.size(); ++i) joined += (i ? "\n" : "") + errors[i];
    return common::fail("failed to interpolate query, errors: " + joined);
  }
  return out;
}

}  // namespace plugin
