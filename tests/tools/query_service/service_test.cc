/*
 * Checks the query service from the outside: a test starts a service on loopback, sends it
 * requests through httplib and compares the statuses, the JSON bodies and the service's own
 * request log. Tests share only constants and helpers, so scripted answers and recorded requests
 * do not leak from one to the next. startService fixes the clock, which gives the sample rows
 * known time bounds. Where a request is meant to block, it runs on a second thread, and
 * waitForRequests tells the test that it has arrived before the test releases or stops the
 * service.
 */
#include "tools/query_service/service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <numeric>
#include <set>
#include <thread>

#include "tests/tools/query_service/https_client.h"
#include "tools/query_service/kql.h"
#include "tools/query_service/sample_data.h"

namespace tools {
namespace {

const std::string kBase = "/api/storagedataaccess/v2/";
// A service with no account configured is expected to take both forms of path. Once an account is
// set, only the form that names it gets through.
const std::string kAccountBase = "/api/storagedataaccess/12345/v2/";
// Must stay above kNow, which is computed from it: constants like these are initialised in the
// order in which they are defined.
const int64_t kNowMs = *parseDateTimeMs("2024-03-01T12:00:00Z");
const auto kNow = std::chrono::system_clock::time_point(std::chrono::milliseconds(kNowMs));

std::unique_ptr<QueryService> startService(ServiceOptions options = {}) {
  // A test may set its own time; otherwise the sample rows end at kNow, and tests can state exact
  // hours for them.
  if (!options.now) options.now = kNow;
  auto svc = QueryService::start(std::move(options));
  // ASSERT_TRUE can't be used here, as it returns without a value. The failure is noted and null
  // returned, so callers check the pointer with ASSERT_TRUE before using it.
  EXPECT_TRUE(svc) << svc.error().text();
  return svc ? std::move(*svc) : nullptr;
}

// Copies the text, because a simdjson view points into the parser's buffers and the next parse
// overwrites them. An element that is not a string throws, which fails the test.
std::string text(simdjson::dom::element e) { return std::string(std::string_view(e)); }

// Waits, boundedly, until the service has recorded `n` requests.
bool waitForRequests(const QueryService& svc, size_t n) {
  // The count runs from the start of the service, so a later wait must include the earlier
  // requests. After at least five seconds the result is false, so a lost request fails the test
  // and does not hang it.
  for (int i = 0; i < 5000; ++i) {
    if (svc.requests().size() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(QueryService, RunsATakeQueryThroughSubmitStatusAndResults) {
  ServiceOptions options;
  // One status request sees RUNNING before the query completes. The loop below asks three times,
  // so it also checks that COMPLETE stays.
  options.runningPolls = 1;
  auto svc = startService(options);
  ASSERT_TRUE(svc);
  EXPECT_TRUE(svc->url().starts_with("https://127.0.0.1:"));
  auto c = clientFor(*svc);
  simdjson::dom::parser parser;

  auto submitted = c->Post(kBase + "query", "events | take 3", "text/plain");
  ASSERT_TRUE(submitted) << submitted.error();
  ASSERT_EQ(submitted->status, 200) << submitted->body;
  EXPECT_EQ(submitted->get_header_value("Content-Type"), "application/json");
  const std::string id = text(parseJson(parser, submitted->body)["queryId"]);
  // The id goes into URL paths unescaped, so it must be plain letters and digits. The cast is
  // needed because isalnum is undefined for negative char values.
  EXPECT_TRUE(id.size() > 1 && std::all_of(id.begin(), id.end(), [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)); })) << id;

  for (const char* want : {"RUNNING", "COMPLETE", "COMPLETE"}) {
    auto status = c->Get(kBase + "query/" + id);
    ASSERT_TRUE(status);
    ASSERT_EQ(status->status, 200);
    auto body = parseJson(parser, status->body);
    EXPECT_EQ(text(body["state"]), want);
    EXPECT_EQ(text(body["queryId"]), id);
  }

  auto results = c->Post(kBase + "query/" + id + "/results", "", "text/plain");
  ASSERT_TRUE(results);
  ASSERT_EQ(results->status, 200) << results->body;
  auto body = parseJson(parser, results->body);
  auto meta = body["result"]["meta"].get_array();
  // The fixed positions below, such as 5 for the IPv4 column and 10 for tags, follow the order of
  // the events schema. A column inserted there shifts them.
  ASSERT_EQ(meta.size(), tableSchema("events").size());
  EXPECT_EQ(text(meta.at(0)["name"]), "timestamp");
  EXPECT_EQ(text(meta.at(0)["type"]), "DateTime64(3)");
  EXPECT_EQ(text(meta.at(5)["type"]), "IPv4");
  EXPECT_TRUE(bool(meta.at(10)["domain_is_array"]));  // tags
  EXPECT_FALSE(bool(meta.at(0)["domain_is_array"]));
  auto data = body["result"]["data"].get_array();
  ASSERT_EQ(data.size(), 3u);
  // Starting at 0 lets the first row pass. Equal times are allowed, since two events may share a
  // millisecond.
  int64_t previous = 0;
  for (auto row : data) {
    ASSERT_EQ(row.get_array().size(), meta.size());
    // Times are epoch-millisecond text, inside the sample span and ascending.
    const int64_t ms = std::stoll(text(row.at(0)));
    EXPECT_GE(ms, kNowMs - std::chrono::duration_cast<std::chrono::milliseconds>(kSampleSpan).count());
    EXPECT_LE(ms, kNowMs);
    EXPECT_GE(ms, previous);
    previous = ms;
    EXPECT_TRUE(row.at(8).is_int64());    // count
    EXPECT_TRUE(row.at(9).is_number());   // score
    EXPECT_TRUE(row.at(10).is_array());   // tags
  }
  EXPECT_EQ(int64_t(body["result"]["rows"]), 3);
  // Counts the rows of the answer after "take 3", not the rows of the table.
  EXPECT_EQ(int64_t(body["total_count"]), 3);
  EXPECT_TRUE(body["result"]["statistics"]["elapsed"].is_number());
}

TEST(QueryService, SummarizesATimeFilteredTableIntoAscendingBins) {
  auto svc = startService();
  ASSERT_TRUE(svc);
  auto c = clientFor(*svc);
  simdjson::dom::parser parser;
  // The filter exactly as the plugin's time macro writes it.
  const std::string filter =
      "events | where timestamp >= datetime(2024-03-01T06:00:00Z) and timestamp <= datetime(2024-03-01T11:59:59.5Z)";

  // This endpoint answers in a single request, with no id to poll. Grouping by bin and action
  // gives up to three rows per hour, one for each action.
  auto res = c->Post(kBase + "sync/query", filter + " | summarize count() by bin(timestamp, 1h), action", "text/plain");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto result = parseJson(parser, res->body)["result"];
  auto meta = result["meta"].get_array();
  ASSERT_EQ(meta.size(), 3u);
  EXPECT_EQ(text(meta.at(0)["name"]), "timestamp");
  EXPECT_EQ(text(meta.at(1)["name"]), "action");
  // An aggregate without a name of its own gets this column name.
  EXPECT_EQ(text(meta.at(2)["name"]), "count_");
  EXPECT_EQ(text(meta.at(2)["type"]), "UInt64");

  std::set<int64_t> bins;
  int64_t total = 0, previous = 0;
  for (auto row : result["data"].get_array()) {
    const int64_t ms = std::stoll(text(row.at(0)));
    // An hour is 3,600,000 ms, so a remainder of 0 means that the bin starts on a whole UTC hour.
    // An event at 06:17 belongs to the bin 06:00.
    EXPECT_EQ(ms % 3'600'000, 0);
    EXPECT_GE(ms, *parseDateTimeMs("2024-03-01T06:00:00Z"));
    EXPECT_LE(ms, *parseDateTimeMs("2024-03-01T11:00:00Z"));
    EXPECT_GE(ms, previous);  // a long series must be ascending by time
    previous = ms;
    // The set drops the repeats that come from several actions in one hour, so its size is the
    // number of distinct hours.
    bins.insert(ms);
    EXPECT_TRUE(std::set<std::string>({"allowed", "blocked", "detected"}).contains(text(row.at(1))));
    total += int64_t(row.at(2));
  }
  // The filter runs from 06:00 to half a second before noon and so touches the hours that start at
  // 6, 7, 8, 9, 10 and 11. An upper bound of exactly 12:00 could add a seventh bin.
  EXPECT_EQ(bins.size(), 6u);

  // The counts add up to the rows that the same filter lets through.
  auto rows = c->Post(kBase + "sync/query", filter + " | take 100000", "text/plain");
  // The limit of 100000 must stay above the number of matching rows, or this answer would be cut
  // short and no longer equal the sum of the counts.
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->status, 200);
  EXPECT_EQ(int64_t(parseJson(parser, rows->body)["result"]["rows"]), total);
  // Without this, two empty answers would agree with each other and the test would pass having
  // compared nothing.
  EXPECT_GT(total, 100);
}

TEST(QueryService, GetschemaListsEachTablesColumns) {
  auto svc = startService();
  ASSERT_TRUE(svc);
  auto c = clientFor(*svc);
  simdjson::dom::parser parser;
  for (const char* table : {"events", "alerts", "network_events", "events_all"}) {
    SCOPED_TRACE(table);
    auto res = c->Post(kBase + "sync/query", std::string(table) + " | getschema", "text/plain");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    auto result = parseJson(parser, res->body)["result"];
    std::vector<std::string> names;
    for (auto m : result["meta"].get_array()) names.push_back(text(m["name"]));
    EXPECT_EQ(names, (std::vector<std::string>{"ColumnName", "ColumnOrdinal", "DataType", "ColumnType"}));
    auto data = result["data"].get_array();
    // The answer has one row per column of the table, numbered from 0. DataType holds the type
    // name that a normal query gives in its meta, and ColumnType the name the query language uses.
    ASSERT_EQ(data.size(), tableSchema(table).size());
    EXPECT_EQ(text(data.at(0).at(0)), "timestamp");
    EXPECT_EQ(int64_t(data.at(0).at(1)), 0);
    EXPECT_EQ(text(data.at(0).at(2)), "DateTime64(3)");
    EXPECT_EQ(text(data.at(0).at(3)), "datetime");
  }
}

TEST(QueryService, AnswersQueriesItCannotRunWithTheErrorRecord) {
  auto svc = startService();
  ASSERT_TRUE(svc);
  auto c = clientFor(*svc);
  simdjson::dom::parser parser;
  struct Case {
    const char* name;
    std::string endpoint;
    const char* query;
    const char* code;
    // The one entry expected in error_message_args: the piece of query text at fault for a syntax
    // error, the unknown or unsuitable table or column for a semantic one.
    const char* arg;
  };
  // The date 2024-02-30 has the right form but does not exist, and counts as a syntax error. The
  // last case goes to the submit endpoint, where a bad query must be refused at once and not
  // accepted to fail later.
  const Case cases[] = {
      {"unknown operator", "sync/query", "events | join kind=inner (alerts) on user", "KQL_SYNTAX_ERROR", "join kind=inner (alerts) on user"},
      {"unknown table", "sync/query", "nosuch | take 1", "KQL_SEMANTIC_ERROR", "nosuch"},
      {"the time filter's default column", "sync/query",
       "events | where TimeGenerated >= datetime(2024-03-01T00:00:00Z) and TimeGenerated <= datetime(2024-03-01T01:00:00Z)",
       "KQL_SEMANTIC_ERROR", "TimeGenerated"},
      {"bin on a text column", "sync/query", "events | summarize count() by bin(user, 1h)", "KQL_SEMANTIC_ERROR", "user"},
      {"datetime compared with a number", "sync/query", "events | where timestamp > 5", "KQL_SEMANTIC_ERROR", "timestamp"},
      {"bad datetime", "sync/query", "events | where timestamp > datetime(2024-02-30)", "KQL_SYNTAX_ERROR", "2024-02-30"},
      {"empty text", "sync/query", "", "KQL_SYNTAX_ERROR", ""},
      {"rejected at submit", "query", "events | extend x = 1", "KQL_SYNTAX_ERROR", "extend x = 1"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto res = c->Post(kBase + k.endpoint, k.query, "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    auto body = parseJson(parser, res->body);
    EXPECT_EQ(text(body["error_code"]), k.code);
    EXPECT_FALSE(text(body["error_message"]).empty());
    auto args = body["error_message_args"].get_array();
    ASSERT_EQ(args.size(), 1u);
    EXPECT_EQ(text(args.at(0)), k.arg);
  }
}

TEST(QueryService, ChecksBasicCredentialsAndTheAccountSegment) {
  ServiceOptions options;
  // Must be the number that kAccountBase contains, since the accepted case and the 401 cases use
  // that path.
  options.account = "12345";
  options.apiKey = "key";
  options.apiSecret = "s3cret-value";
  // The callback may run on a thread of the service, hence the mutex. Sharing ownership keeps the
  // mutex and the lines alive for as long as the callback or the test holds them.
  auto accessLog = std::make_shared<std::pair<std::mutex, std::vector<std::string>>>();
  options.accessLog = [accessLog](std::string_view line) {
    std::lock_guard lock(accessLog->first);
    accessLog->second.emplace_back(line);
  };
  auto svc = startService(options);
  ASSERT_TRUE(svc);
  simdjson::dom::parser parser;
  const std::string good = "Basic a2V5OnMzY3JldC12YWx1ZQ==";  // key:s3cret-value
  struct Case {
    const char* name;
    std::string path;
    std::string authorization;
    int status;
    // Null where the request should succeed and there is no error record to read.
    const char* code;
  };
  // A failing case breaks one thing only: the 401 cases name the right account, the 403 cases
  // carry the right credentials, and the 404 case has both. The status therefore tells which check
  // refused the request.
  const Case cases[] = {
      {"right credentials and account", kAccountBase + "sync/query", good, 200, nullptr},
      {"no credentials", kAccountBase + "sync/query", "", 401, "UNAUTHORIZED"},
      {"wrong secret", kAccountBase + "sync/query", "Basic a2V5Ondyb25n", 401, "UNAUTHORIZED"},
      {"not Basic", kAccountBase + "sync/query", "Bearer a2V5OnMzY3JldC12YWx1ZQ==", 401, "UNAUTHORIZED"},
      {"other account", "/api/storagedataaccess/99999/v2/sync/query", good, 403, "FORBIDDEN"},
      {"no account segment", kBase + "sync/query", good, 403, "FORBIDDEN"},
      {"no such endpoint", kAccountBase + "nothing", good, 404, "NOT_FOUND"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = clientFor(*svc);
    httplib::Headers headers;
    if (!k.authorization.empty()) headers.emplace("Authorization", k.authorization);
    auto res = c->Post(k.path, headers, "events | take 1", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, k.status) << res->body;
    // Neither the secret nor the configured account may be repeated in an answer, whether it is an
    // error or a success.
    EXPECT_EQ(res->body.find("s3cret"), std::string::npos);
    EXPECT_EQ(res->body.find("12345"), std::string::npos);
    if (k.code != nullptr) {
      EXPECT_EQ(text(parseJson(parser, res->body)["error_code"]), k.code);
    }
    // HTTP asks for this header with a 401. The comparison also makes sure that the 403, 404 and
    // 200 answers do not carry it.
    EXPECT_EQ(res->has_header("WWW-Authenticate"), k.status == 401);
  }
  // The access log names the account no more than the answers do.
  std::lock_guard lock(accessLog->first);
  ASSERT_EQ(accessLog->second.size(), std::size(cases));
  EXPECT_EQ(accessLog->second[0], "POST /api/storagedataaccess/***/v2/sync/query 200");
  for (const std::string& line : accessLog->second) EXPECT_EQ(line.find("12345"), std::string::npos) << line;
}

TEST(QueryService, AnswersFromTheScriptedQueueInOrderThenFallsBackAndRecordsEveryRequest) {
  auto svc = startService();
  ASSERT_TRUE(svc);
  // Answers queue up per endpoint. The Results answer waits while three status requests go by, of
  // which the first two use up the Status queue and the third reaches the built-in service.
  svc->enqueue(Endpoint::Status, {200, statusBody("q-1", "RUNNING"), {{"X-Trace", "t1"}}});
  svc->enqueue(Endpoint::Status, {429, errorBody("RATE_LIMITED", "too many requests")});
  svc->enqueue(Endpoint::Results, {502, "<html>bad gateway</html>", {{"Content-Type", "text/html"}}});
  auto c = clientFor(*svc);
  simdjson::dom::parser parser;
  const std::string statusPath = kAccountBase + "query/q-1";
  const httplib::Headers auth{{"Authorization", "Basic abc"}};

  auto first = c->Get(statusPath + "?x=1", auth);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(text(parseJson(parser, first->body)["state"]), "RUNNING");
  EXPECT_EQ(first->get_header_value("X-Trace"), "t1");
  auto second = c->Get(statusPath);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 429);
  EXPECT_EQ(text(parseJson(parser, second->body)["error_code"]), "RATE_LIMITED");
  auto third = c->Get(statusPath);  // queue empty: the built-in service knows no query q-1
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 404);
  EXPECT_EQ(text(parseJson(parser, third->body)["error_code"]), "QUERY_NOT_FOUND");
  auto results = c->Post(kAccountBase + "query/q-1/results", "", "text/plain");
  ASSERT_TRUE(results);
  EXPECT_EQ(results->status, 502);
  // A scripted body goes out as it stands, with its own content type, so tests can imitate a
  // gateway that does not answer in JSON.
  EXPECT_EQ(results->body, "<html>bad gateway</html>");
  EXPECT_EQ(results->get_header_value("Content-Type"), "text/html");
  // The id contains a slash, yet the request must still be recognised as a cancel; log[4] checks
  // that below. The answer itself does not matter here.
  auto cancel = c->Post(kBase + "query/abc/def/cancel", "", "text/plain");
  ASSERT_TRUE(cancel);
  auto stray = c->Get("/health");
  ASSERT_TRUE(stray);
  EXPECT_EQ(stray->status, 404);

  const std::vector<RecordedRequest> log = svc->requests();
  // In order of sending: three status requests, the results, the cancel and the stray one.
  // Requests are recorded whether a script, the built-in service or no endpoint at all answers
  // them.
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[0].endpoint, Endpoint::Status);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].path, statusPath);
  // The part after the question mark is kept apart from the path and without the mark itself.
  EXPECT_EQ(log[0].query, "x=1");
  // The header was sent as "Authorization"; the lookup ignores letter case.
  EXPECT_EQ(log[0].header("authorization"), "Basic abc");
  EXPECT_EQ(log[1].query, "");
  EXPECT_EQ(log[3].endpoint, Endpoint::Results);
  EXPECT_EQ(log[3].method, "POST");
  EXPECT_EQ(log[3].body, "");
  EXPECT_EQ(log[4].endpoint, Endpoint::Cancel);
  EXPECT_EQ(log[4].path, kBase + "query/abc/def/cancel");
  EXPECT_EQ(log[5].endpoint, std::nullopt);
  EXPECT_EQ(log[5].path, "/health");
  EXPECT_EQ(svc->requests(Endpoint::Status).size(), 3u);
}

TEST(QueryService, TellsTheConnectionTestFromOtherSubmitsAndScriptsItLikeASubmit) {
  auto svc = startService();
  ASSERT_TRUE(svc);
  // Queued for Submit, but meant for the next request, which the service records as Test. The two
  // kinds must share one queue of scripted answers.
  svc->enqueue(Endpoint::Submit, {503, "not json"});
  auto c = clientFor(*svc);
  simdjson::dom::parser parser;

  auto scripted = c->Post(kBase + "query", "events | take 1", "text/plain");
  ASSERT_TRUE(scripted);
  EXPECT_EQ(scripted->status, 503);
  EXPECT_EQ(scripted->body, "not json");
  auto builtIn = c->Post(kBase + "query", "events | take 1", "text/plain");
  ASSERT_TRUE(builtIn);
  EXPECT_EQ(builtIn->status, 200);
  EXPECT_FALSE(text(parseJson(parser, builtIn->body)["queryId"]).empty());
  auto other = c->Post(kBase + "query", "events | take 2", "text/plain");
  ASSERT_TRUE(other);

  // The query "events | take 1" counts as the connection test and was sent twice, once answered by
  // the script and once by the built-in service. Only "events | take 2" counts as an ordinary
  // submit.
  EXPECT_EQ(svc->requests(Endpoint::Test).size(), 2u);
  EXPECT_EQ(svc->requests(Endpoint::Submit).size(), 1u);
}

TEST(QueryService, MakesAScriptedBodyFromTheRequestWhenAskedTo) {
  auto svc = startService();
  ASSERT_TRUE(svc);
  Answer echo{500, "", {{"Content-Type", "text/plain"}}};
  // Builds the body from the request being answered, in place of the empty text above. A test can
  // thus see what happens when a server repeats the credentials it was sent.
  echo.bodyFrom = [](const RecordedRequest& r) { return r.method + " " + r.header("Authorization") + " " + r.body; };
  svc->enqueue(Endpoint::SyncQuery, std::move(echo));
  auto c = clientFor(*svc);
  auto echoed = c->Post(kBase + "sync/query", {{"Authorization", "Basic a2V5OnNlY3JldA=="}}, "events | getschema",
                        "text/plain");
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->status, 500);
  EXPECT_EQ(echoed->body, "POST Basic a2V5OnNlY3JldA== events | getschema");
}

TEST(QueryService, SendsAChunkedAnswerWholeWithoutContentLength) {
  auto svc = startService();
  ASSERT_TRUE(svc);
  std::string body;
  // The text runs "0,1,2," and so on until it reaches 200,000 bytes. As the numbers keep rising, a
  // lost, repeated or swapped piece would show in the comparison.
  for (int i = 0; body.size() < 200'000; ++i) body += std::to_string(i) + ",";  // several pieces, the last one short
  Answer chunked{200, body, {{"Content-Type", "application/json; charset=utf-8"}}};
  chunked.chunked = true;
  svc->enqueue(Endpoint::Results, std::move(chunked));
  auto c = clientFor(*svc);
  auto res = c->Post(kAccountBase + "query/q-1/results", "", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, body);
  // A chunked message marks its own end, and HTTP does not allow a length beside it.
  EXPECT_FALSE(res->has_header("Content-Length"));
  EXPECT_EQ(res->get_header_value("Transfer-Encoding"), "chunked");
}

TEST(QueryService, CancelStopsARunningQuery) {
  ServiceOptions options;
  // No status request is made before the cancel, so the query is still running when its results
  // are first asked for.
  options.runningPolls = 5;
  auto svc = startService(options);
  ASSERT_TRUE(svc);
  auto c = clientFor(*svc);
  simdjson::dom::parser parser;
  auto submitted = c->Post(kBase + "query", "alerts | take 5", "text/plain");
  ASSERT_TRUE(submitted);
  const std::string id = text(parseJson(parser, submitted->body)["queryId"]);

  // Results of a known query that is not complete give 409, both while it runs and after the
  // cancel. An id the service does not know gives 404.
  auto early = c->Post(kBase + "query/" + id + "/results", "", "text/plain");
  ASSERT_TRUE(early);
  EXPECT_EQ(early->status, 409);
  auto cancel = c->Post(kBase + "query/" + id + "/cancel", "", "text/plain");
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->status, 200);
  EXPECT_EQ(text(parseJson(parser, cancel->body)["state"]), "CANCELLED");
  auto status = c->Get(kBase + "query/" + id);
  ASSERT_TRUE(status);
  EXPECT_EQ(text(parseJson(parser, status->body)["state"]), "CANCELLED");
  auto results = c->Post(kBase + "query/" + id + "/results", "", "text/plain");
  ASSERT_TRUE(results);
  EXPECT_EQ(results->status, 409);
  auto unknown = c->Post(kBase + "query/nosuch/cancel", "", "text/plain");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  // The path is right and only the method is wrong, which must give 405 and not 404.
  auto wrongMethod = c->Get(kBase + "query/" + id + "/results");
  ASSERT_TRUE(wrongMethod);
  EXPECT_EQ(wrongMethod->status, 405);
}

TEST(QueryService, PlainHttpModeServesWithoutTls) {
  ServiceOptions options;
  options.plainHttp = true;
  auto svc = startService(options);
  ASSERT_TRUE(svc);
  EXPECT_TRUE(svc->url().starts_with("http://127.0.0.1:"));
  EXPECT_TRUE(svc->caPem().empty());
  auto c = clientFor(*svc);
  auto res = c->Post(kBase + "sync/query", "events | take 1", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);

  httplib::SSLClient tls("127.0.0.1", svc->port());
  tls.set_connection_timeout(std::chrono::seconds(5));
  tls.set_read_timeout(std::chrono::seconds(5));
  // With verification off, a certificate can't be the reason for the failure: the request fails
  // because the port does not speak TLS.
  tls.enable_server_certificate_verification(false);
  EXPECT_FALSE(tls.Post(kBase + "sync/query", "events | take 1", "text/plain"));
}

TEST(QueryService, RefusesAClientThatDoesNotTrustItsCertificate) {
  auto svc = startService();
  ASSERT_TRUE(svc);
  auto other = startService();  // a second certificate, which the client trusts instead
  ASSERT_TRUE(other);
  httplib::SSLClient c("127.0.0.1", svc->port());
  c.set_connection_timeout(std::chrono::seconds(5));
  c.set_ca_cert_store(caStore(other->caPem()));
  c.enable_server_certificate_verification(true);
  auto res = c.Post(kBase + "sync/query", "events | take 1", "text/plain");
  ASSERT_FALSE(res);
  // The exact error matters, because a refused connection or a time-out would also leave the
  // result empty.
  EXPECT_EQ(res.error(), httplib::Error::SSLServerVerification);
}

TEST(QueryService, HangModeAcceptsButNeverAnswersUntilReleased) {
  ServiceOptions options;
  options.hang = true;
  auto svc = startService(options);
  ASSERT_TRUE(svc);

  auto impatient = clientFor(*svc);
  // Replaces the ten seconds set by clientFor, so that the test does not wait long for an answer
  // that won't come.
  impatient->set_read_timeout(std::chrono::milliseconds(200));
  auto timedOut = impatient->Post(kBase + "query", "events | take 1", "text/plain");
  ASSERT_FALSE(timedOut);
  // A read error means that connecting and sending worked and only the answer was missing.
  EXPECT_EQ(timedOut.error(), httplib::Error::Read);

  // Turning hang mode off releases a waiting request, which then gets its normal answer.
  int releasedStatus = 0;
  // The thread writes releasedStatus and the test reads it only after join(), so no lock is
  // needed. A value of -1 stands for no answer at all.
  std::thread waiting([&] {
    auto c = clientFor(*svc);
    auto res = c->Post(kBase + "sync/query", "events | take 1", "text/plain");
    releasedStatus = res ? res->status : -1;
  });
  // The request that timed out was the first, so this one is the second. Waiting for it makes sure
  // that hang mode ends while the request is held, not before it arrives.
  ASSERT_TRUE(waitForRequests(*svc, 2));
  svc->setHang(false);
  waiting.join();
  EXPECT_EQ(releasedStatus, 200);

  // stop() releases one that is still hanging.
  svc->setHang(true);
  std::thread stopped([&] {
    auto c = clientFor(*svc);
    auto res = c->Post(kBase + "query", "events | take 1", "text/plain");
    // Stopping may close the connection or send a 503 first, and both are accepted.
    EXPECT_TRUE(!res || res->status == 503);
  });
  ASSERT_TRUE(waitForRequests(*svc, 3));
  svc->stop();
  stopped.join();
}

TEST(QueryService, StopCutsAScriptedDelayShort) {
  auto svc = startService();
  ASSERT_TRUE(svc);
  svc->enqueue(Endpoint::SyncQuery, {200, "{}", {}, std::chrono::hours(1)});
  std::thread delayed([&] {
    auto c = clientFor(*svc);
    // Longer than the scripted hour, so a client giving up can't be what ends the request.
    c->set_read_timeout(std::chrono::hours(2));
    auto res = c->Post(kBase + "sync/query", "events | take 1", "text/plain");
    EXPECT_TRUE(!res || res->status == 503);
  });
  // Relies on a request being recorded when it arrives, before its delay has run.
  ASSERT_TRUE(waitForRequests(*svc, 1));
  svc->stop();  // would wait an hour if the delay were not cut short
  delayed.join();
}

TEST(QueryService, ServesConcurrentQueriesAndRecordsThemAll) {
  auto svc = startService();
  ASSERT_TRUE(svc);
  constexpr int kThreads = 6;
  std::vector<std::thread> threads;
  // A thread writes only its own element and the vector does not grow meanwhile, so no lock is
  // needed. An element still at -1 means that the thread gave up early.
  std::vector<int> rows(kThreads, -1);
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      auto c = clientFor(*svc);
      simdjson::dom::parser parser;
      const std::string table = t % 2 == 0 ? "network_events" : "events_all";
      // Thread t asks for t + 1 rows, so an answer delivered to the wrong thread shows as a wrong
      // count.
      auto submitted = c->Post(kBase + "query", table + " | take " + std::to_string(t + 1), "text/plain");
      if (!submitted || submitted->status != 200) return;
      simdjson::dom::element doc;
      std::string_view id;
      // Uses error codes and not text(), because an exception that leaves a thread ends the whole
      // program. The view in id is copied into path before the parser is used again.
      if (parser.parse(submitted->body).get(doc) || doc["queryId"].get(id)) return;
      const std::string path = kBase + "query/" + std::string(id);
      auto status = c->Get(path);
      auto results = c->Post(path + "/results", "", "text/plain");
      if (!status || !results || results->status != 200) return;
      int64_t n = 0;
      if (parser.parse(results->body).get(doc) || doc["result"]["rows"].get(n)) return;
      rows[t] = static_cast<int>(n);
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(rows[t], t + 1) << "thread " << t;
  // A thread sends a submit, a status and a results request, which makes 18 for six threads.
  EXPECT_EQ(svc->requests().size(), 3u * kThreads);
}

TEST(QueryService, ServesACertificateAndKeyGivenToIt) {
  auto id = makeSelfSignedIdentity();
  ASSERT_TRUE(id) << id.error().text();
  ServiceOptions options;
  options.identity = *id;
  auto svc = startService(options);
  ASSERT_TRUE(svc);
  EXPECT_EQ(svc->caPem(), id->certPem);
  auto res = clientFor(*svc)->Post(kBase + "sync/query", "events | take 1", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);

  auto other = makeSelfSignedIdentity();
  ASSERT_TRUE(other);
  ServiceOptions mismatched;
  // Both halves are valid on their own but come from different pairs, so only a check of one
  // against the other can find the mismatch. It must happen at start and not at the first
  // handshake.
  mismatched.identity = TlsIdentity{id->certPem, other->keyPem};
  auto refused = QueryService::start(mismatched);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("the key does not belong to the certificate"), std::string::npos);
}

}  // namespace
}  // namespace tools
