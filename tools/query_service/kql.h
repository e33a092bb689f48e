#pragma once
// The small piece of KQL that the stand-in service understands, checked against the built-in
// tables and run on them into the service's results body. It is no KQL engine: a query is a table
// name followed by stages from this list, each after a "|":
//   where C [and C ...]   C: col (< <= > >= == !=) literal, or col between (lit .. lit);
//                         literals: datetime(RFC 3339), ago(5m), now(), "text", 'text', numbers
//   take N | limit N      order by col [asc|desc] | sort by col [asc|desc]
//   project col, ...      getschema
//   summarize [name =] count() [by key, ...]   key: col or bin(col, N(ms|s|m|h|d)) on a time column
// Columns may be written as name, ['name'] or ["name"].
//   auto plan = tools::compileQuery("events | take 5", now);   // or the error the service sends
//   std::string body = tools::runQuery(*plan, tables);
// Pure functions; the patterns are compiled once and safe to share between threads.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tools/query_service/sample_data.h"

namespace tools {

// A failure as the service reports it: the HTTP status and the service's error record
// ("error_code", "error_message", "error_message_args").
struct ServiceError {
  int status = 400;
  std::string code;
  std::string message;
  std::vector<std::string> args;
};

// A column of a stage's output.
struct OutColumn {
  std::string name;
  std::string type;
  ColumnKind kind;
};

struct Condition {
  enum class Op { Lt, Le, Gt, Ge, Eq, Ne };
  size_t column;  // index into the stage's input columns
  Op op;
  Value literal;  // int64_t ms for time columns, double for numbers, std::string for text
};
struct WhereStage { std::vector<Condition> all; };
struct TakeStage { size_t count; };
struct OrderStage { size_t column; bool descending; };
struct ProjectStage { std::vector<size_t> columns; };
struct GroupKey {
  size_t column;
  int64_t binMs;  // 0: group by the value itself
};
struct SummarizeStage {
  std::vector<GroupKey> keys;
  std::string countName;
};
struct SchemaStage {};
using Stage = std::variant<WhereStage, TakeStage, OrderStage, ProjectStage, SummarizeStage, SchemaStage>;

// A query whose table, columns and literals have been checked; running it cannot fail.
struct QueryPlan {
  std::string table;
  std::vector<Stage> stages;
};

// Parses `text` and checks it against the built-in tables' columns. `now` is what now() and
// ago() count from. Errors are 400 answers with a record that says what was not understood.
std::expected<QueryPlan, ServiceError> compileQuery(std::string_view text,
                                                    std::chrono::system_clock::time_point now);

// Runs `plan` on `tables` and returns the whole results body (a JSON object with "result" holding
// "meta", "data", "rows", "rows_before_limit_at_least" and "statistics", then "offset",
// "total_count" and "pagesize"). Times are written as epoch-millisecond text.
std::string runQuery(const QueryPlan& plan, const SampleTables& tables);

// Milliseconds since the Unix epoch of an RFC 3339 date-time ("2024-03-01T10:15:30.25Z", with
// "Z" or a numeric offset; a blank may stand for the "T"; a bare date means midnight UTC).
std::expected<int64_t, std::string> parseDateTimeMs(std::string_view text);

}  // namespace tools
