/*
 * Compiles the text of a pipe-style query into typed stages, then runs them over in-memory sample
 * tables and writes the result as JSON. The compiler tracks the columns that the next stage will
 * see, so names become indices and mistakes are reported before a row is touched. At run time a
 * Frame of row pointers passes through one apply overload per stage, from left to right. Both
 * halves must agree on the columns a stage leaves behind, because the indices are not checked
 * again when the plan runs.
 */
#include "tools/query_service/kql.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <compare>
#include <map>
#include <optional>
#include <system_error>

#include <re2/re2.h>

#include "common/json_writer.h"

namespace tools {
namespace {

using re2::RE2;
using re2::StringPiece;

// A column reference: name, ['name'] or ["name"] (the last two are what the plugin's time filter
// writes for names with blanks, dots or dashes).
#define ZK_COLUMN R"re((\w+|\[\s*'[^']*'\s*\]|\[\s*"[^"]*"\s*\]))re"
// Adds two capture groups, count and unit, to the pattern it is pasted into. The limit of nine
// digits is what keeps spanMs within 64 bits.
#define ZK_SPAN R"re((\d{1,9})(ms|s|m|h|d))re"

// The stage grammar in pieces. Patterns for a whole stage are used with FullMatch; heads and
// tokens are used with Consume, which matches at the front of the remaining text and moves past
// it. Keywords are case-sensitive.
struct Patterns {
  RE2 source{R"(\s*(\w+)\s*)"};
  RE2 take{R"(\s*(?:take|limit)\s+(\d{1,9})\s*)"};
  RE2 schema{R"(\s*getschema\s*)"};
  RE2 order{R"(\s*(?:order|sort)\s+by\s+)" ZK_COLUMN R"((?:\s+(asc|desc))?\s*)"};
  RE2 projectHead{R"(\s*project\s+)"};
  RE2 whereHead{R"(\s*where\s+)"};
  RE2 summarizeHead{R"(\s*summarize\s+(?:(\w+)\s*=\s*)?count\(\s*\))"};
  RE2 by{R"(\s+by\s+)"};
  RE2 column{R"(\s*)" ZK_COLUMN};
  RE2 bin{R"(\s*bin\(\s*)" ZK_COLUMN R"(\s*,\s*)" ZK_SPAN R"(\s*\))"};
  RE2 comma{R"(\s*,)"};
  RE2 conjunction{R"(\s+and\s+)"};
  // Longer operators come first because the first matching alternative wins: with < ahead of <=,
  // the = would be left over and break the literal that follows.
  RE2 op{R"(\s*(<=|>=|==|!=|<|>)\s*)"};
  RE2 between{R"(\s+between\s*\(\s*)"};
  RE2 dots{R"(\s*\.\.\s*)"};
  RE2 close{R"(\s*\))"};
  // The quotes are optional, so datetime(2024-01-01) and datetime("2024-01-01") capture the same
  // text. The capture is checked later by parseDateTimeMs.
  RE2 datetimeLiteral{R"re(datetime\(\s*["']?([^)"']*?)["']?\s*\))re"};
  RE2 agoLiteral{R"(ago\(\s*)" ZK_SPAN R"(\s*\))"};
  RE2 nowLiteral{R"(now\(\s*\))"};
  // A string that contains a backslash does not match, so escapes are refused as "expected a
  // literal" and not misread.
  RE2 doubleQuoted{R"re("([^"\\]*)")re"};
  RE2 singleQuoted{R"re('([^'\\]*)')re"};
  RE2 number{R"((-?\d+(?:\.\d+)?(?:[eE][-+]?\d+)?))"};
};

#undef ZK_COLUMN
#undef ZK_SPAN

const Patterns& patterns() {
  // Compiled once, on the first call, and shared afterwards. Initialising a local static is
  // thread-safe, and matching does not change an RE2 object.
  static const Patterns p;
  return p;
}

// Shown to the user when a stage is not recognised; extend it together with compileStage.
constexpr std::string_view kSupported =
    "this service answers a table name followed by: where, take, limit, order by, sort by, project, "
    "getschema, summarize count() by bin(column, N[ms|s|m|h|d]) and columns";
// Limits in bytes how much of the query an error quotes back.
constexpr size_t kMaxQuotedText = 200;

std::string cut(std::string_view text) {
  return std::string(text.substr(0, kMaxQuotedText));
}

// For text that does not fit the grammar. Names or types that do not fit the table go through
// semanticError; both give status 400 and differ in the code.
ServiceError syntaxError(std::string message, std::string_view where) {
  return ServiceError{400, "KQL_SYNTAX_ERROR", std::move(message), {cut(where)}};
}
ServiceError semanticError(std::string message, std::string_view what) {
  return ServiceError{400, "KQL_SEMANTIC_ERROR", std::move(message), {cut(what)}};
}

bool atEnd(StringPiece rest) {
  // The cast matters: isspace is undefined for negative char values, which bytes of non-ASCII text
  // can be.
  return std::all_of(rest.begin(), rest.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The name inside a column reference token.
std::string columnName(std::string_view token) {
  // A plain name is returned as it is. In ['a b'] the first and last quote stand at 1 and 5, which
  // gives "a b"; a quote of the other kind inside the name lies between them and is kept.
  if (token.empty() || token.front() != '[') return std::string(token);
  const size_t open = token.find_first_of("'\"");
  const size_t close = token.find_last_of("'\"");
  return std::string(token.substr(open + 1, close - open - 1));
}

int64_t spanMs(std::string_view count, std::string_view unit) {
  int64_t n = 0;
  std::from_chars(count.data(), count.data() + count.size(), n);  // at most 9 digits: cannot overflow
  if (unit == "ms") return n;
  if (unit == "s") return n * 1000;
  if (unit == "m") return n * 60'000;
  if (unit == "h") return n * 3'600'000;
  // The pattern admits five units, so what is left here is d. The largest span, 999999999d, is
  // about 8.6e16 ms and still fits.
  return n * 86'400'000;
}

// Splits the query at the "|" characters that are not inside quotes.
std::vector<std::string_view> splitStages(std::string_view text) {
  std::vector<std::string_view> out;
  // Holds the open quote character, or 0 outside quotes. Only the same character closes it, so an
  // apostrophe inside double quotes is plain text.
  char quote = 0;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '|') {
      // For events | where a == "x|y" | take 5 this cuts twice and leaves the quoted bar alone,
      // giving three stages.
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  // The last piece is added even when it is empty, so the result has at least one element and
  // compile can read stages[0]. A trailing bar leaves an empty stage, which compileStage rejects.
  out.push_back(text.substr(start));
  return out;
}

std::string_view kindName(ColumnKind k) {
  switch (k) {
    case ColumnKind::Time: return "datetime";
    case ColumnKind::Text: return "string";
    case ColumnKind::Int: return "long";
    case ColumnKind::Float: return "real";
    case ColumnKind::Tags: return "dynamic";
  }
  return "dynamic";
}

// Holds the state of one compilation. compile appends to columns_ without clearing it, so an
// object serves a single query; compileQuery makes a new one for each call.
class Compiler {
 public:
  // The time is fixed at construction, so several now() and ago() in one query refer to the same
  // instant.
  explicit Compiler(std::chrono::system_clock::time_point now)
      : nowMs_(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count()) {}

  std::expected<QueryPlan, ServiceError> compile(std::string_view text) {
    if (atEnd(text)) return std::unexpected(syntaxError("query text is empty", ""));
    const std::vector<std::string_view> stages = splitStages(text);
    std::string table;
    // The table stage must be one bare word; quoted names and extra text are refused.
    if (!RE2::FullMatch(stages[0], patterns().source, &table)) {
      return std::unexpected(syntaxError("a query must start with a table name", trim(stages[0])));
    }
    // An empty schema is how an unknown table shows.
    const std::span<const ColumnDef> schema = tableSchema(table);
    if (schema.empty()) {
      return std::unexpected(semanticError(
          "table not found; the tables are events, alerts, network_events and events_all", table));
    }
    for (const ColumnDef& c : schema) columns_.push_back({std::string(c.name), std::string(c.type), c.kind});
    QueryPlan plan{std::move(table), {}};
    for (size_t i = 1; i < stages.size(); ++i) {
      // Stages are compiled in order because each one resolves its names against the columns left
      // by the one before. After project a, a later where on b fails.
      auto stage = compileStage(stages[i]);
      if (!stage) return std::unexpected(std::move(stage.error()));
      plan.stages.push_back(std::move(*stage));
    }
    return plan;
  }

 private:
  // Tries the complete one-line stages first, then the heads whose remainder needs a parser of its
  // own. `rest` moves forward while `text` stays whole, so that errors can quote the full stage.
  std::expected<Stage, ServiceError> compileStage(std::string_view text) {
    const Patterns& p = patterns();
    StringPiece rest(text);
    if (RE2::FullMatch(rest, p.schema)) {
      // The fixed output of getschema. apply for SchemaStage produces the same list, and the two
      // must change together or later indices will point at the wrong column.
      columns_ = {{"ColumnName", "String", ColumnKind::Text},
                  {"ColumnOrdinal", "Int32", ColumnKind::Int},
                  {"DataType", "String", ColumnKind::Text},
                  {"ColumnType", "String", ColumnKind::Text}};
      return SchemaStage{};
    }
    std::string count;
    if (RE2::FullMatch(rest, p.take, &count)) {
      size_t n = 0;
      // Nine digits at most, so the conversion cannot overflow. take 0 is valid and gives no rows.
      std::from_chars(count.data(), count.data() + count.size(), n);
      return TakeStage{n};
    }
    std::string token, direction;
    if (RE2::FullMatch(rest, p.order, &token, &direction)) {
      auto column = resolve(token);
      if (!column) return std::unexpected(std::move(column.error()));
      // An omitted direction leaves an empty string, which also counts as descending.
      return OrderStage{*column, direction != "asc"};  // KQL sorts descending by default
    }
    if (RE2::Consume(&rest, p.projectHead)) return compileProject(rest, text);
    if (RE2::Consume(&rest, p.whereHead)) return compileWhere(rest, text);
    std::string countName;
    if (RE2::Consume(&rest, p.summarizeHead, &countName)) return compileSummarize(rest, text, std::move(countName));
    return std::unexpected(syntaxError("unsupported query operator; " + std::string(kSupported), trim(text)));
  }

  // Returns an index into the current columns_, which is valid for this stage only. The match is
  // case-sensitive, and with duplicate names the first one wins.
  std::expected<size_t, ServiceError> resolve(std::string_view token) {
    const std::string name = columnName(token);
    for (size_t i = 0; i < columns_.size(); ++i) {
      if (columns_[i].name == name) return i;
    }
    return std::unexpected(semanticError("column not found", name));
  }

  std::expected<Stage, ServiceError> compileProject(StringPiece rest, std::string_view text) {
    const Patterns& p = patterns();
    ProjectStage stage;
    std::vector<OutColumn> picked;
    std::string token;
    // Runs once per listed column. Names are resolved against the input columns, since columns_ is
    // not replaced until the list is complete.
    do {
      if (!RE2::Consume(&rest, p.column, &token)) return std::unexpected(syntaxError("expected a column name after project", trim(text)));
      auto column = resolve(token);
      if (!column) return std::unexpected(std::move(column.error()));
      stage.columns.push_back(*column);
      picked.push_back(columns_[*column]);
    } while (RE2::Consume(&rest, p.comma));
    // The loop ends where no comma follows, so "project a b" leaves b over and is reported here.
    if (!atEnd(rest)) return std::unexpected(syntaxError("unexpected text after the project list", trim(text)));
    columns_ = std::move(picked);
    return stage;
  }

  // A literal as the cell type of `column`, or nullopt when the text holds no literal.
  std::optional<std::expected<Value, ServiceError>> literal(StringPiece& rest, size_t column) {
    const Patterns& p = patterns();
    const OutColumn& c = columns_[column];
    // Reports a literal whose type does not suit the column. Thanks to this check, compare later
    // gets a literal that fits the column's kind.
    auto mismatch = [&](std::string_view what) -> std::expected<Value, ServiceError> {
      return std::unexpected(semanticError("column of type " + c.type + " cannot be compared with " + std::string(what), c.name));
    };
    // Three outcomes: a value, an error for a literal that was recognised but is wrong, and
    // nullopt when no literal starts here. The last lets compileWhere word its own message.
    std::string a, b;
    if (RE2::Consume(&rest, p.datetimeLiteral, &a)) {
      if (c.kind != ColumnKind::Time) return mismatch("a datetime");
      auto ms = parseDateTimeMs(a);
      if (!ms) return std::unexpected(syntaxError("invalid datetime literal: " + ms.error(), a));
      return Value{*ms};
    }
    if (RE2::Consume(&rest, p.agoLiteral, &a, &b)) {
      if (c.kind != ColumnKind::Time) return mismatch("a datetime");
      // ago(5m) is the query time minus 300000 ms.
      return Value{nowMs_ - spanMs(a, b)};
    }
    if (RE2::Consume(&rest, p.nowLiteral)) {
      if (c.kind != ColumnKind::Time) return mismatch("a datetime");
      return Value{nowMs_};
    }
    if (RE2::Consume(&rest, p.doubleQuoted, &a) || RE2::Consume(&rest, p.singleQuoted, &a)) {
      if (c.kind != ColumnKind::Text) return mismatch("a string");
      return Value{std::move(a)};
    }
    if (RE2::Consume(&rest, p.number, &a)) {
      if (c.kind != ColumnKind::Int && c.kind != ColumnKind::Float) return mismatch("a number");
      // Number literals are held as double even for integer columns; compare converts the cell to
      // match.
      double v = 0;
      // The pattern has already fixed the form, so what can fail here is the range, as with 1e999.
      if (std::from_chars(a.data(), a.data() + a.size(), v).ec != std::errc()) {
        return std::unexpected(syntaxError("number out of range", a));
      }
      return Value{v};
    }
    return std::nullopt;
  }

  // Reads conditions joined by "and" until the text ends. There is no "or" and no nesting, so one
  // flat list is enough and a row must meet all of it.
  std::expected<Stage, ServiceError> compileWhere(StringPiece rest, std::string_view text) {
    const Patterns& p = patterns();
    WhereStage stage;
    // Turns "no literal here" into a syntax error and passes the other two outcomes of literal()
    // through.
    auto expectLiteral = [&](size_t column) -> std::expected<Value, ServiceError> {
      auto lit = literal(rest, column);
      if (!lit) return std::unexpected(syntaxError("expected a literal: datetime(...), ago(...), now(), a string or a number", trim(text)));
      return std::move(*lit);
    };
    while (true) {
      std::string token, op;
      if (!RE2::Consume(&rest, p.column, &token)) return std::unexpected(syntaxError("expected a column name in the where condition", trim(text)));
      auto column = resolve(token);
      if (!column) return std::unexpected(std::move(column.error()));
      if (columns_[*column].kind == ColumnKind::Tags) {
        return std::unexpected(semanticError("array columns cannot be compared", columns_[*column].name));
      }
      if (RE2::Consume(&rest, p.between)) {
        auto low = expectLiteral(*column);
        if (!low) return std::unexpected(std::move(low.error()));
        if (!RE2::Consume(&rest, p.dots)) return std::unexpected(syntaxError("expected .. in between", trim(text)));
        auto high = expectLiteral(*column);
        if (!high) return std::unexpected(std::move(high.error()));
        if (!RE2::Consume(&rest, p.close)) return std::unexpected(syntaxError("expected ) after between", trim(text)));
        // between includes both ends, so it becomes a >= and a <= on the same column and needs no
        // operator of its own at run time.
        stage.all.push_back({*column, Condition::Op::Ge, std::move(*low)});
        stage.all.push_back({*column, Condition::Op::Le, std::move(*high)});
      } else if (RE2::Consume(&rest, p.op, &op)) {
        auto value = expectLiteral(*column);
        if (!value) return std::unexpected(std::move(value.error()));
        using Op = Condition::Op;
        // The pattern lets six operators through, so the last alternative can only be !=.
        const Op o = op == "<" ? Op::Lt : op == "<=" ? Op::Le : op == ">" ? Op::Gt : op == ">=" ? Op::Ge : op == "==" ? Op::Eq : Op::Ne;
        stage.all.push_back({*column, o, std::move(*value)});
      } else {
        return std::unexpected(syntaxError("expected a comparison (<, <=, >, >=, ==, !=) or between", trim(text)));
      }
      // Tested before "and" is looked for, so a condition may be followed by blanks; a dangling
      // "and" fails on the next pass for lack of a column.
      if (atEnd(rest)) return stage;
      if (!RE2::Consume(&rest, p.conjunction)) return std::unexpected(syntaxError("conditions must be joined with and", trim(text)));
    }
  }

  // Output columns are the group keys in the order written, then the count. Without "by" the count
  // is the only column.
  std::expected<Stage, ServiceError> compileSummarize(StringPiece rest, std::string_view text, std::string countName) {
    const Patterns& p = patterns();
    SummarizeStage stage{{}, countName.empty() ? "count_" : std::move(countName)};
    std::vector<OutColumn> out;
    if (!atEnd(rest)) {
      if (!RE2::Consume(&rest, p.by)) return std::unexpected(syntaxError("expected by after count()", trim(text)));
      do {
        std::string token, n, unit;
        int64_t binMs = 0;
        // bin is tried first because the column pattern would accept the word "bin" as a name and
        // leave the bracket behind.
        if (RE2::Consume(&rest, p.bin, &token, &n, &unit)) {
          binMs = spanMs(n, unit);
          // bin(t, 0s) is refused: floorTo would divide by zero, and a size of 0 marks a key
          // without bin in the stage.
          if (binMs <= 0) return std::unexpected(syntaxError("bin size must be positive", trim(text)));
        } else if (!RE2::Consume(&rest, p.column, &token)) {
          return std::unexpected(syntaxError("expected a column or bin(column, size) after by", trim(text)));
        }
        auto column = resolve(token);
        if (!column) return std::unexpected(std::move(column.error()));
        const OutColumn& c = columns_[*column];
        if (binMs != 0 && c.kind != ColumnKind::Time) return std::unexpected(semanticError("bin() needs a datetime column", c.name));
        if (c.kind == ColumnKind::Tags) return std::unexpected(semanticError("array columns cannot be grouped by", c.name));
        stage.keys.push_back({*column, binMs});
        out.push_back(c);
      } while (RE2::Consume(&rest, p.comma));
      if (!atEnd(rest)) return std::unexpected(syntaxError("unexpected text after the by list", trim(text)));
    }
    out.push_back({stage.countName, "UInt64", ColumnKind::Int});
    // Replaced only now, because the loop resolves names against the old columns and `c` refers
    // into them.
    columns_ = std::move(out);
    return stage;
  }

  int64_t nowMs_;
  std::vector<OutColumn> columns_;  // the columns that the next stage sees
};

// What a stage works on: rows of the base table or of an earlier summarize, seen through `slots`.
struct Frame {
  std::vector<OutColumn> columns;
  std::vector<size_t> slots;  // column i is cell slots[i] of each row
  std::vector<const Row*> rows;
  std::vector<Row> owned;     // rows made by summarize or getschema
  // Row count before the latest take; summarize and getschema set it anew to their own row count.
  size_t beforeLimit = 0;

  // A row shorter than its columns reads as null. The static null lets the function return a
  // reference in that case too.
  const Value& cell(const Row& row, size_t column) const {
    static const Value kNull;
    const size_t slot = slots[column];
    return slot < row.size() ? row[slot] : kNull;
  }
  // Switches the frame to rows made by a stage. Cells lie in column order again, so slots go back
  // to 0, 1, 2. Replacing `owned` ends the rows of an earlier summarize, which is why `rows` has
  // to be rebuilt.
  void own(std::vector<OutColumn> cols, std::vector<Row> made) {
    columns = std::move(cols);
    slots.resize(columns.size());
    for (size_t i = 0; i < slots.size(); ++i) slots[i] = i;
    owned = std::move(made);  // moving keeps the rows where they are; `rows` points into them
    rows.clear();
    for (const Row& r : owned) rows.push_back(&r);
  }
};

std::optional<std::partial_ordering> compare(const Value& cell, const Value& literal) {
  auto number = [](const Value& v) -> std::optional<double> {
    if (const auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
    if (const auto* d = std::get_if<double>(&v)) return *d;
    return std::nullopt;
  };
  // Times meet here, as milliseconds on both sides, and are compared exactly without going through
  // double.
  if (const auto* a = std::get_if<int64_t>(&cell); a && std::holds_alternative<int64_t>(literal)) {
    return *a <=> std::get<int64_t>(literal);
  }
  if (const auto* a = std::get_if<std::string>(&cell); a && std::holds_alternative<std::string>(literal)) {
    return *a <=> std::get<std::string>(literal);
  }
  // Covers number literals: an integer cell of 5 and the literal 5.0 compare as equal.
  const auto a = number(cell), b = number(literal);
  if (a && b) return *a <=> *b;
  return std::nullopt;  // null cells match no condition
}

bool holds(const Condition& c, const Value& cell) {
  const auto ord = compare(cell, c.literal);
  // Applies to != as well: a null cell does not satisfy x != 3.
  if (!ord) return false;
  switch (c.op) {
    case Condition::Op::Lt: return *ord < 0;
    case Condition::Op::Le: return *ord <= 0;
    case Condition::Op::Gt: return *ord > 0;
    case Condition::Op::Ge: return *ord >= 0;
    case Condition::Op::Eq: return *ord == 0;
    case Condition::Op::Ne: return *ord != 0;
  }
  return false;
}

int64_t floorTo(int64_t ms, int64_t step) {
  const int64_t q = ms / step;
  // Division rounds toward zero, so negative times need one step more. For -1 and a step of 1000
  // the quotient is 0 and the remainder -1, which gives -1000; 1500 gives 1000.
  return (ms % step < 0 ? q - 1 : q) * step;
}

void apply(Frame& f, const WhereStage& s) {
  // Keeps the order of the remaining rows, so a where after an order by leaves the sorting intact.
  std::erase_if(f.rows, [&](const Row* r) {
    return !std::all_of(s.all.begin(), s.all.end(), [&](const Condition& c) { return holds(c, f.cell(*r, c.column)); });
  });
}

void apply(Frame& f, const TakeStage& s) {
  // Taken before the cut. In take 10 | take 5 on a large table it ends as 10, since the second
  // take overwrites the first.
  f.beforeLimit = f.rows.size();
  if (f.rows.size() > s.count) f.rows.resize(s.count);
}

void apply(Frame& f, const OrderStage& s) {
  // Nulls order first (std::monostate is the variant's first alternative), as KQL's ascending does.
  std::stable_sort(f.rows.begin(), f.rows.end(), [&](const Row* a, const Row* b) {
    // Descending swaps the operands instead of reversing the result, so rows with equal cells keep
    // their earlier order both ways. Nulls come last when descending.
    return s.descending ? f.cell(*b, s.column) < f.cell(*a, s.column) : f.cell(*a, s.column) < f.cell(*b, s.column);
  });
}

void apply(Frame& f, const ProjectStage& s) {
  std::vector<OutColumn> columns;
  std::vector<size_t> slots;
  for (size_t c : s.columns) {
    columns.push_back(f.columns[c]);
    // Rows stay as they are; only the mapping changes. From slots 0, 1, 2, picking the third and
    // first columns gives 2, 0, and a further project of the second of those gives 0.
    slots.push_back(f.slots[c]);
  }
  f.columns = std::move(columns);
  f.slots = std::move(slots);
}

void apply(Frame& f, const SummarizeStage& s) {
  // Time bins go first in the map key so the groups come out ascending by time, which the plugin
  // needs to turn a long series into a wide one.
  std::vector<size_t> keyOrder;
  // Keys written as host, bin(t, 1m) give the order 1, 0: the bin leads the sort while the output
  // keeps the written order.
  for (size_t i = 0; i < s.keys.size(); ++i) if (s.keys[i].binMs != 0) keyOrder.push_back(i);
  for (size_t i = 0; i < s.keys.size(); ++i) if (s.keys[i].binMs == 0) keyOrder.push_back(i);
  std::map<std::vector<Value>, int64_t> groups;
  // Reused for each row. Every element is overwritten before the lookup, so nothing carries over
  // from the row before.
  std::vector<Value> key(s.keys.size());
  for (const Row* r : f.rows) {
    for (size_t k = 0; k < keyOrder.size(); ++k) {
      const GroupKey& g = s.keys[keyOrder[k]];
      const Value& v = f.cell(*r, g.column);
      // With a bin of 60000, a time of 90000 falls into the group 60000. A null time is not binned
      // and forms a group of its own.
      key[k] = g.binMs != 0 && std::holds_alternative<int64_t>(v) ? Value{floorTo(std::get<int64_t>(v), g.binMs)} : v;
    }
    // A new key starts at 0 and is then counted. The map copies the key, so the buffer may be
    // reused.
    ++groups[key];
  }
  if (s.keys.empty() && groups.empty()) groups[{}] = 0;  // count() of nothing is one row with 0
  std::vector<Row> made;
  made.reserve(groups.size());
  for (const auto& [k, n] : groups) {
    Row row(s.keys.size() + 1);
    // Undoes the reordering: with the order 1, 0 the first key part goes back to column 1.
    for (size_t i = 0; i < keyOrder.size(); ++i) row[keyOrder[i]] = k[i];
    row.back() = n;
    made.push_back(std::move(row));
  }
  std::vector<OutColumn> columns;
  for (const GroupKey& g : s.keys) columns.push_back(f.columns[g.column]);
  columns.push_back({s.countName, "UInt64", ColumnKind::Int});
  // The new column list is built before this call, because own() replaces f.columns, which it was
  // copied from.
  f.own(std::move(columns), std::move(made));
  f.beforeLimit = f.rows.size();
}

// Describes the columns at this point of the pipeline, not those of the table: after a project it
// lists just the chosen ones. The rows of data are dropped.
void apply(Frame& f, const SchemaStage&) {
  std::vector<Row> made;
  for (size_t i = 0; i < f.columns.size(); ++i) {
    const OutColumn& c = f.columns[i];
    made.push_back(Row{c.name, static_cast<int64_t>(i), c.type, std::string(kindName(c.kind))});
  }
  f.own({{"ColumnName", "String", ColumnKind::Text},
         {"ColumnOrdinal", "Int32", ColumnKind::Int},
         {"DataType", "String", ColumnKind::Text},
         {"ColumnType", "String", ColumnKind::Text}},
        std::move(made));
  f.beforeLimit = f.rows.size();
}

void writeCell(common::JsonWriter& w, const Value& v, ColumnKind kind) {
  if (const auto* i = std::get_if<int64_t>(&v)) {
    // Times go out as strings of Unix milliseconds, such as "1700000000000"; other integers go out
    // as JSON numbers. This is why the column kind is needed as well as the value.
    if (kind == ColumnKind::Time) {
      w.string(std::to_string(*i));
    } else {
      w.integer(*i);
    }
  } else if (const auto* d = std::get_if<double>(&v)) {
    w.number(*d);
  } else if (const auto* s = std::get_if<std::string>(&v)) {
    w.string(*s);
  } else if (const auto* list = std::get_if<std::vector<std::string>>(&v)) {
    w.beginArray();
    for (const std::string& e : *list) w.string(e);
    w.endArray();
  } else {
    w.null();
  }
}

}  // namespace

// The entry point for query text. `now` is a parameter, so the same text and time give the same
// plan.
std::expected<QueryPlan, ServiceError> compileQuery(std::string_view text, std::chrono::system_clock::time_point now) {
  return Compiler(now).compile(text);
}

// Expects a plan from compileQuery, whose column indices are used unchecked. The frame points into
// `tables`, which must stay unchanged during the call.
std::string runQuery(const QueryPlan& plan, const SampleTables& tables) {
  const auto started = std::chrono::steady_clock::now();
  const SampleTable* table = tables.find(plan.table);
  Frame f;
  if (table != nullptr) {  // compileQuery only lets known tables through
    for (const ColumnDef& c : table->columns) f.columns.push_back({std::string(c.name), std::string(c.type), c.kind});
    for (size_t i = 0; i < f.columns.size(); ++i) f.slots.push_back(i);
    f.rows.reserve(table->rows.size());
    for (const Row& r : table->rows) f.rows.push_back(&r);
  }
  const size_t rowsRead = f.rows.size();
  f.beforeLimit = f.rows.size();
  // Overload resolution picks the apply for the stage's type, so a new kind of stage without one
  // does not compile.
  for (const Stage& stage : plan.stages) std::visit([&](const auto& s) { apply(f, s); }, stage);

  common::JsonWriter w;
  w.beginObject();
  w.key("result");
  w.beginObject();
  w.key("meta");
  w.beginArray();
  for (const OutColumn& c : f.columns) {
    w.beginObject();
    w.key("name");
    w.string(c.name);
    w.key("type");
    w.string(c.type);
    // Descriptive keys the service adds to every column; clients decode them but need none.
    w.key("domain_type");
    w.string(kindName(c.kind));
    w.key("domain_description");
    w.string("");
    w.key("domain_is_array");
    w.boolean(c.kind == ColumnKind::Tags);
    w.key("domain_internal_type");
    w.string(c.type);
    w.key("domain_internal_subtype");
    w.string(c.kind == ColumnKind::Tags ? "String" : "");
    w.endObject();
  }
  w.endArray();
  w.key("data");
  w.beginArray();
  for (const Row* r : f.rows) {
    w.beginArray();
    // Goes through cell(), so a projected or reordered column is read from its mapped slot, in the
    // same order as the meta list.
    for (size_t c = 0; c < f.columns.size(); ++c) writeCell(w, f.cell(*r, c), f.columns[c].kind);
    w.endArray();
  }
  w.endArray();
  // Reported three times, as rows, total_count and pagesize: the whole result is a single page at
  // offset 0.
  const auto rows = static_cast<int64_t>(f.rows.size());
  w.key("rows");
  w.integer(rows);
  w.key("rows_before_limit_at_least");
  w.integer(static_cast<int64_t>(f.beforeLimit));
  w.key("statistics");
  w.beginObject();
  w.key("elapsed");
  w.number(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  w.key("rows_read");
  w.integer(static_cast<int64_t>(rowsRead));
  w.key("bytes_read");
  // Computed from the row and column counts, not measured: 100 rows of 5 columns give 8000.
  w.integer(static_cast<int64_t>(rowsRead * (table ? table->columns.size() : 0) * 16));
  w.endObject();
  w.endObject();
  w.key("offset");
  w.integer(0);
  w.key("total_count");
  w.integer(rows);
  w.key("pagesize");
  w.integer(rows);
  w.endObject();
  return w.take();
}

// Reads YYYY-MM-DD, optionally followed by a time, a fraction and a UTC offset, and returns Unix
// milliseconds. The text is read from left to right through `pos`, which moves only when a piece
// has matched.
std::expected<int64_t, std::string> parseDateTimeMs(std::string_view text) {
  size_t pos = 0;
  // Takes exactly n digits. On failure `pos` stays where it was, so the caller can try something
  // else there.
  auto digits = [&](size_t n, int& out) {
    if (pos + n > text.size()) return false;
    out = 0;
    for (size_t i = 0; i < n; ++i) {
      const char c = text[pos + i];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    pos += n;
    return true;
  };
  auto expect = [&](char c) {
    if (pos < text.size() && text[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(4, year) || !expect('-') || !digits(2, month) || !expect('-') || !digits(2, day)) {
    return std::unexpected("expected YYYY-MM-DD");
  }
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // The calendar type accepts 2023-02-30 when built and reports it only through ok().
  if (!date.ok()) return std::unexpected("no such date");
  int64_t fractionMs = 0;
  int offsetMinutes = 0;
  // A date alone skips this block and means midnight UTC.
  if (pos < text.size()) {
    if (!expect('T') && !expect('t') && !expect(' ')) return std::unexpected("expected T after the date");
    if (!digits(2, hour) || !expect(':') || !digits(2, minute) || !expect(':') || !digits(2, second)) {
      return std::unexpected("expected hh:mm:ss");
    }
    // 60 is allowed for a leap second; the sum below turns it into the first second of the next
    // minute.
    if (hour > 23 || minute > 59 || second > 60) return std::unexpected("time of day out of range");
    if (expect('.')) {
      int scale = 100, seen = 0, d = 0;
      while (digits(1, d)) {
        // ".25" adds 200 and 50. From the fourth digit on the scale is 0, so ".1239" gives 123:
        // further digits are accepted and cut off, not rounded.
        fractionMs += d * scale;
        scale /= 10;
        ++seen;
      }
      if (seen == 0) return std::unexpected("expected digits after the decimal point");
    }
    // Nothing to do for Z, as the offset is already 0. A time with neither Z nor an offset is read
    // as UTC too.
    if (expect('Z') || expect('z')) {
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
      const int sign = text[pos++] == '-' ? -1 : 1;
      int oh = 0, om = 0;
      if (!digits(2, oh) || !expect(':') || !digits(2, om) || oh > 23 || om > 59) return std::unexpected("bad UTC offset");
      offsetMinutes = sign * (oh * 60 + om);
    }
    if (pos != text.size()) return std::unexpected("unexpected text after the time");
  }
  const int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  // The offset is subtracted because local time runs ahead of UTC by it: 2024-01-01T00:00:00+02:00
  // is 1704067200 minus 7200, so 1704060000 seconds.
  const int64_t seconds = days * 86'400 + hour * 3'600 + minute * 60 + second - int64_t{offsetMinutes} * 60;
  return seconds * 1000 + fractionMs;
}

}  // namespace tools
