/*
 * Checks how a results body in JSON becomes a table: which values are accepted, which are refused
 * and with what error text, and how long the decoded cells stay readable. Small cases hand literal
 * bodies to the public TableFromJSON, while larger ones use generated bodies whose rows depend on
 * a fixed seed. The memory and row-count tests call detail::TableFromJSON instead, because it
 * takes a size threshold that chooses between decoding in parts and decoding whole. Decoded cells
 * are often compared by writing them back with appendCellJson. The address-space helpers change a
 * limit of the whole process, so the decoding under that limit runs in a child process.
 */
#include "plugin/models/result.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json_reader.h"
#include "generator/results_body_generator.h"
#include "plugin/models/internal/results_parse.h"

namespace plugin {
namespace {

// Expected for a body that is valid but yields no rows. The wrong-kind test also asserts that its
// errors differ from this text, which keeps the two sorts of failure apart.
constexpr const char* kNoData = "unable to parse response, parsed response has no data";

// Gives one kind per cell in row order, so a single comparison checks both the length of the row
// and the kind at each position.
std::vector<CellKind> kindsOf(const Row& row) {
  std::vector<CellKind> out;
  for (const CellValue c : row) out.push_back(c.kind());
  return out;
}

TEST(TableFromJSON, DecodesEveryFieldOfAResultsBody) {
  // Several numbers are picked to expose narrowing: 4294967297 is 2^32 + 1 and would read as 1 in
  // 32 bits, and 9223372036854775807 is the largest signed 64-bit value. The "unknown" member has
  // to be skipped without failing the decode.
  const std::string body = R"({
    "result": {
      "meta": [{"name": "src_ip", "type": "IPv4", "domain_type": "ip", "domain_description": "source",
                "domain_is_array": true, "domain_internal_type": "UInt32", "domain_internal_subtype": "v4"}],
      "data": [["10.0.0.1", 5, null, true, [1], {"k": "v"}]],
      "rows": 1, "rows_before_limit_at_least": 7,
      "statistics": {"elapsed": 0.25, "rows_read": 5000000000, "bytes_read": 9223372036854775807}
    },
    "offset": -3, "total_count": 4294967297, "pagesize": 100, "unknown": {"ignored": [1, 2]}
  })";
  auto r = TableFromJSON(std::string_view(body));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->Offset, -3);
  EXPECT_EQ(r->TotalCount, 4294967297);
  EXPECT_EQ(r->Pagesize, 100);
  ASSERT_TRUE(r->Result.has_value());
  const ResultData& d = *r->Result;
  ASSERT_EQ(d.Meta.size(), 1u);
  EXPECT_EQ(d.Meta[0].Name, "src_ip");
  EXPECT_EQ(d.Meta[0].Type, "IPv4");
  EXPECT_EQ(d.Meta[0].DomainType, "ip");
  EXPECT_EQ(d.Meta[0].DomainDescription, "source");
  EXPECT_TRUE(d.Meta[0].DomainIsArray);
  EXPECT_EQ(d.Meta[0].DomainInternalType, "UInt32");
  EXPECT_EQ(d.Meta[0].DomainInternalSubType, "v4");
  EXPECT_EQ(d.Rows, 1);
  EXPECT_EQ(d.RowsBeforeLimitAtLeast, 7);
  // 0.25 has an exact binary form, so plain equality is enough here.
  EXPECT_EQ(d.Statistics.Elapsed, 0.25);
  EXPECT_EQ(d.Statistics.RowsRead, 5000000000);
  EXPECT_EQ(d.Statistics.BytesRead, 9223372036854775807);
  ASSERT_EQ(d.Data.size(), 1u);
  EXPECT_EQ(kindsOf(d.Data[0]), (std::vector<CellKind>{CellKind::String, CellKind::Number, CellKind::Null,
                                                       CellKind::Bool, CellKind::List, CellKind::Object}));
}

TEST(TableFromJSON, MatchesKeysWithoutRegardToLetterCase) {
  const std::string body =
      R"({"Result":{"META":[{"Name":"a","TYPE":"String"}],"Data":[[1]],"Statistics":{"Bytes_Read":3}},"TOTAL_COUNT":5})";
  auto r = TableFromJSON(std::string_view(body));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_TRUE(r->Result.has_value());
  ASSERT_EQ(r->Result->Meta.size(), 1u);
  EXPECT_EQ(r->Result->Meta[0].Name, "a");
  EXPECT_EQ(r->Result->Meta[0].Type, "String");
  EXPECT_EQ(r->Result->Data.size(), 1u);
  EXPECT_EQ(r->Result->Statistics.BytesRead, 3);
  EXPECT_EQ(r->TotalCount, 5);
}

TEST(TableFromJSON, KeepsNullRowsAsEmptyRowsAndRowsAsSent) {
  const std::string body = R"({"result":{"meta":[{"name":"a"},null,{"name":"b"}],
                               "data":[[1,"x"],null,[2],[],[1,2,3]]}})";
  auto r = TableFromJSON(std::string_view(body));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // Reading Result without a check relies on success implying a result; ReportsBodiesWithoutData
  // covers the bodies that lack one.
  const ResultData& d = *r->Result;
  ASSERT_EQ(d.Meta.size(), 3u);
  EXPECT_EQ(d.Meta[1].Name, "");  // a null entry leaves an empty record
  // Three columns are declared, yet rows keep their own lengths: [2] stays at one cell and is not
  // padded. A null row counts as 0 just as [] does, and it keeps its place, so later rows do not
  // shift.
  std::vector<size_t> sizes;
  for (const Row& row : d.Data) sizes.push_back(row.size());
  EXPECT_EQ(sizes, (std::vector<size_t>{2, 0, 1, 0, 3}));
}

TEST(TableFromJSON, ReportsBodiesWithoutData) {
  struct Case {
    const char* name;
    const char* body;
  };
  // An empty "data" list is an error here, not an empty table. In the last case both spellings
  // name the same field, so the null replaces a result that did have a row.
  const Case kCases[] = {
      {"empty object", "{}"},
      {"null body", "null"},
      {"result null", R"({"result":null,"total_count":1})"},
      {"data missing", R"({"result":{"meta":[{"name":"a"}]}})"},
      {"data null", R"({"result":{"data":null}})"},
      {"data empty", R"({"result":{"meta":[],"data":[]}})"},
      {"a later null result wins", R"({"result":{"data":[[1]]},"RESULT":null})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = TableFromJSON(std::string_view(c.body));
    // Leaves the whole test if a body decodes, since there would be no error to read on the next
    // line.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), kNoData);
  }
}

TEST(TableFromJSON, FailsWholeWhenAnyValueHasTheWrongKind) {
  struct Case {
    const char* name;
    std::string body;
    const char* want;  // the reader's text; empty when only failure matters
  };
  // Puts `extra` after a valid rows list, so a failure can only come from `extra`, which must
  // bring its own leading comma: `,"rows":1.5` gives {"result":{"data":[[1]],"rows":1.5}}.
  const auto withData = [](std::string extra) { return R"({"result":{"data":[[1]])" + extra + "}}"; };
  // Integer fields are judged by how they are written as well as by range: 1e3 is refused although
  // it equals 1000, and 9223372036854775808 is one past the signed maximum. Positions in error
  // paths count from zero, so the second row is data[1]. 1e400 fails because no finite double can
  // hold it.
  const Case kCases[] = {
      {"not JSON", "{\"result\":", ""},
      {"empty body", "", ""},
      {"top level list", "[]", "expected an object, got an array"},
      {"elapsed as text", withData(R"(,"statistics":{"elapsed":"0.1"})"),
       R"(field "result.statistics.elapsed": expected a number, got a string)"},
      {"integer with a fraction", withData(R"(,"rows":1.5)"), ""},
      {"integer with an exponent", withData(R"(,"rows":1e3)"), ""},
      {"integer above the signed 64-bit range", withData(R"(,"statistics":{"bytes_read":9223372036854775808})"),
       ""},
      {"integer as text", R"({"offset":"1","result":{"data":[[1]]}})", ""},
      {"data as object", R"({"result":{"data":{"a":1}}})", ""},
      {"row as object", R"({"result":{"data":[[1],{"a":1}]}})",
       R"(field "result.data[1]": expected an array, got an object)"},
      {"row as text", R"({"result":{"data":["x"]}})", ""},
      {"meta entry as text", withData(R"(,"meta":["a"])"), ""},
      {"name as number", withData(R"(,"meta":[{"name":1}])"), ""},
      {"domain_is_array as text", withData(R"(,"meta":[{"domain_is_array":"yes"}])"), ""},
      {"cell number too large for a float", R"({"result":{"data":[[1e400]]}})", ""},
      {"result as list", R"({"result":[]})", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = TableFromJSON(std::string_view(c.body));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().text(), kNoData);
    if (*c.want) {
      EXPECT_EQ(r.error().text(), c.want);
    }
  }
}

TEST(TableFromJSON, ReadsCellIntegersBeyond64BitsAsFloats) {
  // The first number is 2^64, one above the unsigned 64-bit maximum; the second is one below the
  // signed minimum, -2^63. Unlike the integer fields, cells accept both.
  auto r = TableFromJSON(std::string_view(R"({"result":{"data":[[18446744073709551616,-9223372036854775809]]}})"));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  auto it = r->Result->Data[0].begin();
  EXPECT_EQ((*it).asNumber(), 18446744073709551616.0);
  // Doubles near 2^63 are at least 1024 apart, so the value ending in 809 rounds to -2^63, which
  // ends in 808. The increment moves `it` itself on to the second cell.
  EXPECT_EQ((*++it).asNumber(), -9223372036854775808.0);
}

TEST(TableFromJSON, KeepsCellsReadableAfterTheBodyIsGone) {
  // The lambda ends the life of the string before any cell is read, so a cell still pointing into
  // it would be caught.
  auto fromRvalue = [] {
    std::string body = R"({"result":{"data":[["kept text",[1,{"k":"v"}]]]}})";
    return TableFromJSON(std::move(body));
  }();
  // Here the decoder gets only a view of a string that dies on return, so the table must hold its
  // own copy of the text.
  auto fromView = [] {
    const std::string body = R"({"result":{"data":[["kept text",[1,{"k":"v"}]]]}})";
    return TableFromJSON(std::string_view(body));
  }();
  for (const auto* r : {&fromRvalue, &fromView}) {
    ASSERT_TRUE(r->has_value());
    const ResultResponse copy = **r;  // copies share the parsed body
    const Row row = copy.Result->Data[0];
    EXPECT_EQ((*row.begin()).asString(), "kept text");
    std::string json;
    appendCellJson(json, *++row.begin());
    EXPECT_EQ(json, R"([1,{"k":"v"}])");
  }
}

TEST(TableFromJSON, DecodesAGeneratedBodyAndSharesItAcrossThreads) {
  const std::string body = detail::generateResultsBody({.rows = 500, .seed = 3});
  auto r = TableFromJSON(std::string(body));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_EQ(r->Result->Data.size(), 500u);
  ASSERT_EQ(r->Result->Meta.size(), detail::generatedColumns().size());
  EXPECT_EQ(r->TotalCount, 500);

  // Readers on several threads see the same cells as a reader on this one.
  auto digest = [&r] {
    std::string out;
    for (const Row& row : r->Result->Data)
      for (const CellValue c : row) appendCellJson(out, c);
    return out;
  };
  const std::string want = digest();
  // Sized before the threads start, so the references they hold stay valid and each thread writes
  // only its own string.
  std::vector<std::string> got(4);
  std::vector<std::thread> threads;
  for (std::string& g : got) threads.emplace_back([&g, &digest] { g = digest(); });
  // Joining comes before `got` is read, and a std::thread destroyed while still joinable would end
  // the program.
  for (std::thread& t : threads) t.join();
  for (const std::string& g : got) EXPECT_EQ(g, want);
}

// The first `n` rows written back as JSON.
std::string firstRowsJson(const ResultResponse& r, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += '[';
    // A comma follows each cell, the last one too, so a row [1,"x"] gives [1,"x",]. The text
    // serves only for comparing tables; `n` must not exceed the row count.
    for (const CellValue c : r.Result->Data[i]) {
      appendCellJson(out, c);
      out += ',';
    }
    out += ']';
  }
  return out;
}

TEST(TableFromJSON, DecodesBodiesLargeEnoughToBeParsedOnHugePages) {
  // Bodies from 16 MiB on take the path that sizes the parser's buffers up front, and the parsers'
  // structural index is given back after each parse.
  const std::string body = detail::generateResultsBody({.rows = 80'000, .seed = 5});
  // Without this check a generator producing smaller rows would let the test pass while never
  // reaching the large-body path.
  ASSERT_GT(body.size(), size_t{16} << 20);
  auto r = TableFromJSON(std::string_view(body));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_EQ(r->Result->Data.size(), 80'000u);
  // One seed starts with the same rows whatever the count, so a small body tells what to expect.
  auto small = TableFromJSON(std::string_view(detail::generateResultsBody({.rows = 3, .seed = 5})));
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(firstRowsJson(*r, 3), firstRowsJson(*small, 3));
  // The same body again, on the parsers that gave their index back, while the first table still
  // reads its cells: both tables whole and alike.
  auto again = TableFromJSON(std::string_view(body));
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(firstRowsJson(*again, 80'000), firstRowsJson(*r, 80'000));
}

// The address space the process spans now, from /proc/self/status ("VmSize:  123456 kB").
size_t addressSpaceBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  // The number starts after the seven characters of "VmSize:"; atoll skips the blanks and stops at
  // " kB". For 123456 kB the result is 126418944 bytes.
  while (std::getline(status, line))
    if (line.rfind("VmSize:", 0) == 0) return static_cast<size_t>(std::atoll(line.c_str() + 7)) * 1024;
  // With no such line the answer is 0, and limitWithHeadroom then asks for the headroom alone.
  return 0;
}

// A soft address-space limit of what the process spans now and `headroom` more.
rlimit limitWithHeadroom(size_t headroom) {
  rlimit limit{};
  getrlimit(RLIMIT_AS, &limit);
  const size_t wanted = addressSpaceBytes() + headroom;
  // Only the soft limit changes, so the caller can raise it again afterwards. A soft limit may not
  // exceed the hard one, so when `wanted` does not fit below a finite hard limit the current soft
  // limit stays.
  if (limit.rlim_max == RLIM_INFINITY || wanted < limit.rlim_max) limit.rlim_cur = wanted;
  return limit;
}

// Must stay below the 256 MiB probe, or the probe would fit under the limit and report that no
// limit applies.
constexpr size_t kHeadroomBytes = size_t{32} << 20;

// Whether a lowered address-space limit refuses memory here (qemu-user accepts it and ignores it).
bool addressSpaceLimitApplies() {
  rlimit old{};
  if (getrlimit(RLIMIT_AS, &old) != 0) return false;
  const rlimit tight = limitWithHeadroom(kHeadroomBytes);
  if (setrlimit(RLIMIT_AS, &tight) != 0) return false;
  constexpr size_t kProbeBytes = size_t{256} << 20;
  // The mapping counts towards the address space but can't be touched and uses no real memory, so
  // a large probe costs next to nothing.
  void* p = mmap(nullptr, kProbeBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  // Restored before the outcome is looked at, so both returns below leave the process with its
  // former limit.
  setrlimit(RLIMIT_AS, &old);
  if (p == MAP_FAILED) return true;
  munmap(p, kProbeBytes);
  return false;
}

// In a child process: decodes an 11 MB body with the address space limited to a little more than
// the process holds, too little for the parsers' buffers, then again with the limit lifted, and
// tells both outcomes on stderr.
[[noreturn]] void decodeWithMemoryRefused(size_t partsMinBodyBytes) {
  const std::string body = detail::generateResultsBody({.rows = 50'000, .seed = 9});
  // Made before the limit drops, so that the refusal falls on the parser's memory and not on
  // copying the body.
  std::string copy = common::paddedJsonCopy(body);
  rlimit old{};
  getrlimit(RLIMIT_AS, &old);
  const rlimit tight = limitWithHeadroom(kHeadroomBytes);
  setrlimit(RLIMIT_AS, &tight);
  auto refused = detail::TableFromJSON(std::move(copy), partsMinBodyBytes);
  setrlimit(RLIMIT_AS, &old);
  // The first copy was moved into the refused call, so a new one is made from `body`, now that
  // memory is available again.
  auto decoded = detail::TableFromJSON(common::paddedJsonCopy(body), partsMinBodyBytes);
  // Death tests match the child's stderr. If the limited decode succeeds, this prints "decoded"
  // and the expected pattern does not match.
  std::fprintf(stderr, "limited: %s; unlimited: %s\n", refused ? "decoded" : refused.error().text().c_str(),
               decoded ? std::to_string(decoded->Result->Data.size()).c_str() : decoded.error().text().c_str());
  std::exit(0);
}

TEST(TableFromJSON, FailsWithoutHarmWhenMemoryIsRefusedAndDecodesOnceItIsThere) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers reserve more address space than any limit this test could set";
#endif
  if (!addressSpaceLimitApplies()) GTEST_SKIP() << "an address-space limit is not applied here";
  // A process of its own for each, started afresh: the limit must not reach this one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    size_t partsMinBodyBytes;
  };
  // The generated body is far larger than 1024 bytes, so it is decoded in parts; no body reaches
  // SIZE_MAX, so the second case parses it in one piece.
  const Case kCases[] = {{"in parts, on two threads", 1024}, {"whole", SIZE_MAX}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(decodeWithMemoryRefused(c.partsMinBodyBytes), testing::ExitedWithCode(0),
                "limited: out of memory parsing the query results; unlimited: 50000");
  }
}

// More rows than the parser counts in one list (2^24 - 1), parsed whole, and parsed in two parts
// whose rows are put together. Some seconds and about 1 GB each, so left out of the normal run:
//   build/tests/plugin_models_tests --gtest_also_run_disabled_tests --gtest_filter='*MoreRowsThan*'
void decodeMoreRowsThanTheParserCounts(size_t partsMinBodyBytes) {
  constexpr size_t kRows = 20'000'000;
  std::string body = R"({"result":{"meta":[{"name":"n","type":"Int64"}],"data":[)";
  // Rows after the first take four bytes, as in ",[7]", so about 80 MB is reserved at once and the
  // string does not regrow while it is filled.
  body.reserve(body.size() + kRows * 4 + 64);
  for (size_t i = 0; i < kRows; ++i) {
    body += i ? ",[" : "[";
    body += static_cast<char>('0' + i % 10);
    body += ']';
  }
  body += "]}}";
  auto r = detail::TableFromJSON(std::move(body), partsMinBodyBytes);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  const CellRows& rows = r->Result->Data;
  ASSERT_EQ(rows.size(), kRows);
  // Looks at the first row, two rows just past the parser's count, and the last. Row i holds i %
  // 10, so rows 16777216 and 16777217 must read 6 and 7; a shift by one row would show.
  for (const size_t i : {size_t{0}, size_t{1} << 24, (size_t{1} << 24) + 1, kRows - 1}) {
    SCOPED_TRACE(i);
    ASSERT_EQ(rows[i].size(), 1u);
    EXPECT_EQ((*rows[i].begin()).asNumber(), static_cast<double>(i % 10));
  }
}

TEST(TableFromJSON, DISABLED_DecodesMoreRowsThanTheParserCountsWhole) { decodeMoreRowsThanTheParserCounts(SIZE_MAX); }

TEST(TableFromJSON, DISABLED_DecodesMoreRowsThanTheParserCountsInParts) {
  decodeMoreRowsThanTheParserCounts(internal::kPartsMinBodyBytes);
}

}  // namespace
}  // namespace plugin
