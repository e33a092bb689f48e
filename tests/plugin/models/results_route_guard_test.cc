// The results route against the route as it was before its rewrite (tests/legacy_results), on
// generated bodies of every shape the service or a fault can send: the same frames byte for byte
// in Arrow, or the same error texts with the same blame. The fuzz target results_route does the
// same on mutated bodies.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "generator/results_body_generator.h"
#include "legacy_results/legacy_results.h"
#include "legacy_results/route_outcome.h"

namespace plugin {
namespace {

using legacy_results::FramesOutcome;

// Random pieces of results bodies, from a seed, so that a failing body can be made again.
class BodyMaker {
 public:
  explicit BodyMaker(uint64_t seed) : random_(seed) {}

  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }
  bool chance(size_t percent) { return below(100) < percent; }
  template <class T, size_t N>
  const T& pick(const T (&options)[N]) {
    return options[below(N)];
  }

  // A key as the service writes it, or now and then in another letter case.
  std::string key(std::string_view name) {
    std::string out(name);
    if (chance(8)) out[0] = static_cast<char>(out[0] - 'a' + 'A');
    if (chance(3)) for (char& c : out) if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return "\"" + out + "\"";
  }

  std::string cell(size_t depth = 0) {
    static const char* const kScalars[] = {
        "null", "true", "false", "0", "-0.0", "7", "3.9", "-12", "2147483648", "9007199254740992",
        "9007199254740993", "-9007199254740993", "9223372036854775807", "9223372036854775808",
        "18446744073709551615", "18446744073709551616", "-9223372036854775809", "1e21", "1e-7", "2.5e-300",
        "1e308", "\"\"", "\"a\"", "\"1700000000123\"", "\"-1500\"", "\"9223372036854775807\"",
        "\"2024-03-01T10:15:30.25+01:00\"", "\"2024-03-01\"", "\"9999-12-31T23:59:59Z\"", "\"NaN\"",
        "\"Infinity\"", "\"-Infinity\"", "\"-INF\"", "\"+1e3\"", "\"1e400\"", "\"1e-400\"", "\"abc\"", "\"12\"",
        "\"+12\"", "\"a<b&c>\"", "\"\\u00e9\\n\\t\"", "\"\\ud800\"", "\"caf\xc3\xa9\"", "\"\xff\xfe\"",
        "\"\xe2\x80\"", "\"x\\\"y\""};
    if (depth < 3 && chance(12)) {
      std::string out = chance(50) ? "[" : "{";
      const bool list = out == "[";
      const size_t n = below(4);
      for (size_t i = 0; i < n; ++i) {
        if (i) out += ',';
        if (!list) out += chance(30) ? std::string("\"k\":") : "\"k" + std::to_string(i) + "\":";  // keys repeat
        out += cell(depth + 1);
      }
      return out + (list ? "]" : "}");
    }
    return pick(kScalars);
  }

  // A cell that a column of the kind `native` (0: time, 1: text, 2: integer, 3: float, other:
  // anything) takes, most of the time.
  std::string nativeCell(size_t native) {
    static const char* const kNative[][4] = {
        {"\"1700000000123\"", "\"-1500\"", "\"0\"", "null"},
        {"\"a\"", "\"caf\xc3\xa9 \\u00e9\"", "\"\"", "null"},
        {"7", "-12", "9007199254740993", "\"12\""},
        {"2.5", "1e21", "\"2.25\"", "\"-INF\""},
    };
    if (native < 4 && (tidy_ || !chance(15))) return kNative[native][below(4)];
    if (tidy_) return "null";
    return cell();
  }

  std::string row(const std::vector<size_t>& natives) {
    if (chance(4)) return "null";
    size_t cells = natives.size();
    if (chance(8)) cells = below(natives.size() + 1);  // short
    if (!tidy_ && chance(4)) cells = natives.size() + 1 + below(2);  // long
    std::string out = "[";
    for (size_t i = 0; i < cells; ++i) {
      if (i) out += ',';
      out += nativeCell(i < natives.size() ? natives[i] : 4);
    }
    return out + "]";
  }

  std::string row(size_t columns) { return row(std::vector<size_t>(columns, 4)); }

  // The columns' "meta", and for each the kind of cell it takes (nativeCell).
  std::string meta(size_t columns, std::vector<size_t>& natives) {
    struct Kind {
      const char* type;
      size_t native;
    };
    static const char* const kNames[] = {"user", "source_ip", "count", "Score", "tags", "éa_b", "a.b", "x_y_z", "ok"};
    static const Kind kTypes[] = {{"String", 1},        {"Nullable(String)", 1}, {"IPv4", 1},
                                  {"UUID", 1},          {"Int64", 2},            {"UInt64", 2},
                                  {"Nullable(Int32)", 2}, {"Nullable(UInt8)", 2}, {"Float64", 3},
                                  {"DateTime", 4},      {"Array(String)", 4},    {"Map(String,String)", 4},
                                  {"LowCardinality(String)", 1}, {"Bool", 4},    {"Decimal(9,2)", 4}};
    std::string out = "[";
    for (size_t i = 0; i < columns; ++i) {
      if (i) out += ',';
      const Kind& kind = pick(kTypes);
      const bool time = chance(20);  // a name with "time" in it makes a time column
      const std::string name = time ? oneOf({"time", "event_time", "TimeStamp_time"}) : std::string(pick(kNames));
      natives.push_back(time && std::string_view(kind.type).find("Array") == std::string_view::npos ? 0 : kind.native);
      out += "{" + key("name") + ":\"" + name + "\"," + key("type") + ":\"" + kind.type + "\"";
      if (chance(3)) out += ",\"name\":\"again\"";
      if (chance(3)) out += ",\"domain_is_array\":true";
      if (chance(1)) out += ",\"type\":5";  // the wrong kind
      out += "}";
    }
    return out + "]";
  }

  std::string resultObject() {
    const size_t columns = 1 + below(5);
    std::string data = key("data") + ":[";
    size_t rows = chance(5) ? 0 : 1 + below(6);
    tidy_ = false;
    if (chance(10)) {
      rows = 300 + below(300);  // enough to be cut into parts of a few hundred bytes
      tidy_ = chance(80);        // and then mostly cells that convert, for the parts to take
    }
    std::vector<size_t> natives;
    std::string metaMember = key("meta") + ":" + meta(columns, natives);
    for (size_t j = 0; j < rows; ++j) data += (j ? "," : "") + row(natives);
    data += "]";
    if (chance(3)) data = key("data") + ":null";
    std::vector<std::string> members = {metaMember, data};
    if (chance(30)) std::swap(members[0], members[1]);  // "meta" after "data"
    if (chance(5)) members.push_back(key("data") + ":[[1]]");  // a second rows list
    if (chance(20)) members.push_back(key("rows") + ":" + oneOf({"3", "null", "3", "18446744073709551616"}));
    if (chance(20)) {
      members.push_back(key("statistics") + ":{\"elapsed\":0.25,\"rows_read\":" + oneOf({"10", "null", "10", "10", "1e400"}) +
                        ",\"bytes_read\":20}");
    }
    if (chance(10)) members.push_back(key("rows_before_limit_at_least") + ":" + oneOf({"100", "-1", "100", "true"}));
    std::string out = "{";
    for (size_t i = 0; i < members.size(); ++i) out += (i ? "," : "") + members[i];
    return out + "}";
  }

  std::string body() {
    std::vector<std::string> members;
    if (!chance(4)) members.push_back(key("result") + ":" + (chance(3) ? "null" : resultObject()));
    if (chance(5)) members.push_back(key("result") + ":" + resultObject());  // a second result
    if (chance(40)) members.push_back(key("offset") + ":" + oneOf({"0", "5", "-1", "0", "0", "0", "1.5", "\"0\""}));
    if (chance(40)) {
      members.push_back(key("total_count") + ":" + oneOf({"100000", "1", "null", "3", "3", "3", "99999999999999999999"}));
    }
    if (chance(20)) members.push_back(key("pagesize") + ":100");
    if (chance(5)) members.push_back("\"deep\":" + std::string(1100, '[') + std::string(1100, ']'));
    if (members.size() > 1 && chance(10)) std::swap(members.front(), members.back());
    std::string out = "{";
    for (size_t i = 0; i < members.size(); ++i) out += (i ? "," : "") + members[i];
    out += "}";
    if (chance(3)) out.resize(below(out.size()));  // cut short: not JSON
    if (chance(2)) out += chance(50) ? " x" : " {}";
    if (chance(1)) out = oneOf({"", "null", "[]", "\"text\"", "<html>busy</html>"});
    return out;
  }

 private:
  std::string oneOf(std::initializer_list<const char*> options) { return *(options.begin() + below(options.size())); }
  std::mt19937_64 random_;
  bool tidy_ = false;
};

std::string shown(const FramesOutcome& o) {
  std::string out = "failure: " + o.failure + "\nframes:";
  for (const std::string& f : o.arrowFrames) out += " " + std::to_string(f.size()) + " bytes";
  out += "\nnames:";
  for (const std::string& n : o.sourceNames) out += " " + n;
  return out;
}

void expectSameRoute(const std::string& body) {
  const FramesOutcome now = legacy_results::currentFramesFromBody(body, "events | take 5");
  const FramesOutcome before = legacy_results::framesFromBody(body, "events | take 5");
  EXPECT_TRUE(now == before) << "body: " << body.substr(0, 2000) << "\nnow:\n" << shown(now) << "\nbefore:\n"
                             << shown(before);
  EXPECT_EQ(legacy_results::currentTableFromBody(body), legacy_results::tableFromBody(body))
      << "body: " << body.substr(0, 2000);
  for (const size_t partBytes : {size_t{256}, size_t{2} << 20}) {
    const auto inParts = legacy_results::currentFramesInParts(body, "events | take 5", partBytes);
    EXPECT_TRUE(!inParts || *inParts == before) << "in parts of " << partBytes << ": " << body.substr(0, 2000)
                                                << "\nnow:\n" << shown(*inParts) << "\nbefore:\n" << shown(before);
  }
}

TEST(ResultsRouteGuard, GeneratedBodiesGiveWhatTheRouteGaveBefore) {
  for (uint64_t seed = 1; seed <= 3000; ++seed) {
    SCOPED_TRACE(seed);
    BodyMaker make(seed);
    expectSameRoute(make.body());
    if (HasFailure()) return;
  }
}

// Cells of every column type, through the converters, as ToDataFrames fills a table.
TEST(ResultsRouteGuard, EveryColumnTypeConvertsAsBefore) {
  const std::vector<std::string> kTypes = {"string", "guid", "timespan", "dynamic", "datetime", "timestamp",
                                           "int",    "long", "real",     "bool",    "decimal"};
  for (uint64_t seed = 1; seed <= 3000; ++seed) {
    SCOPED_TRACE(seed);
    BodyMaker make(seed);
    std::vector<std::string> types;
    const size_t columns = 1 + make.below(4);
    for (size_t k = 0; k < columns; ++k) types.push_back(kTypes[make.below(kTypes.size())]);
    if (make.chance(2)) types.push_back("vector");
    std::string rows = "[";
    const size_t count = 1 + make.below(5);
    for (size_t j = 0; j < count; ++j) rows += (j ? "," : "") + make.row(columns);
    rows += "]";
    const FramesOutcome now = legacy_results::currentFramesFromRows(types, rows, "q");
    const FramesOutcome before = legacy_results::framesFromRows(types, rows, "q");
    EXPECT_TRUE(now == before) << "rows: " << rows << "\nnow:\n" << shown(now) << "\nbefore:\n" << shown(before);
    if (HasFailure()) return;
  }
}

// Bodies large enough to be read in parts, each with one fault placed where a part may end: the
// parts must not hide it, move it, or report it differently.
TEST(ResultsRouteGuard, LargeBodiesWithAFaultAtAPartBoundaryGiveWhatTheRouteGaveBefore) {
  const std::string clean = detail::generateResultsBody({.rows = 45'000, .seed = 3});
  expectSameRoute(clean);
  struct Fault {
    const char* name;
    std::string_view replacement;  // for the first cell at or after the place
  };
  const Fault kFaults[] = {
      {"a text in a time column", "\"late\""},
      {"a row of another length", "1],[2"},
      {"invalid UTF-8", "\"\xff\""},
      {"a number beyond float64", "1e400"},
      {"not JSON", "}"},
      {"nesting beyond the limit", std::string_view()},
  };
  const size_t kPlaces[] = {size_t{2} << 20, (size_t{2} << 20) + 37, size_t{4} << 20};
  for (const Fault& fault : kFaults) {
    for (const size_t place : kPlaces) {
      SCOPED_TRACE(std::string(fault.name) + " at " + std::to_string(place));
      std::string body = clean;
      // The first cell of the next row: its time column.
      const size_t at = body.find("],[", place) + 3;
      if (fault.replacement.empty()) {
        body.insert(at, std::string(1100, '[') + std::string(1100, ']') + ",");
      } else {
        const size_t end = body.find(',', at);
        body.replace(at, end - at, fault.replacement);
      }
      expectSameRoute(body);
    }
  }
}

}  // namespace
}  // namespace plugin
