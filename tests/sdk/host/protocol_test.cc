/*
 * Checks the translation between the SDK's request and response types and protobuf bytes, in
 * memory only. Most checks encode a value, decode it again and compare. Requests must come back as
 * they went in, whereas encoding a query response also fills in defaults, turns unusable frames
 * into errors and keeps to a size limit, so those tests state the result they expect. A last
 * comparison holds two response encoders to identical bytes.
 */
#include "sdk/host/protocol.h"

#include <string>

#include <gtest/gtest.h>

#include "sdk/frames/arrow.h"

namespace {

using sdk::DataResponse;

// Fills the fields with values that differ from each other, so a dropped or swapped field shows
// up. The settings' `type` stays unset, because decoding derives it from the plugin id.
sdk::PluginContext fullContext() {
  sdk::PluginContext c;
  c.orgId = 3;
  c.pluginId = "zorvik-kql-datasource";
  c.pluginVersion = "1.0.0";
  c.userAgent = "Grafana/11.2.0 (linux; arm)";
  c.apiVersion = "v0alpha1";
  c.user = sdk::User{"ada", "Ada", "ada@example.com", "Editor"};
  c.grafanaConfig = {{"GF_APP_URL", "http://grafana"}, {"GF_SQL_ROW_LIMIT", "1000"}};
  sdk::DataSourceInstanceSettings& s = c.dataSourceInstanceSettings.emplace();
  s.id = 12;
  s.uid = "ds-uid";
  s.name = "Zorvik";
  s.url = "https://svc";
  s.user = "u";
  s.database = "db";
  s.basicAuthEnabled = true;
  s.basicAuthUser = "bu";
  s.jsonData = R"({"host":"h"})";
  s.decryptedSecureJsonData = {{"apiKey", "k"}, {"apiSecret", "s"}};
  // Too large for 32 bits and not a whole number of seconds, so both a narrowed integer and a loss
  // of milliseconds would be noticed.
  s.lastUpdatedMS = 1700000000123;
  s.apiVersion = "v1";
  return c;
}

// Leaves out the settings' `type`, which differs by design: empty in the original, filled in after
// decoding.
void expectSameContext(const sdk::PluginContext& a, const sdk::PluginContext& b) {
  EXPECT_EQ(a.orgId, b.orgId);
  EXPECT_EQ(a.pluginId, b.pluginId);
  EXPECT_EQ(a.pluginVersion, b.pluginVersion);
  EXPECT_EQ(a.userAgent, b.userAgent);
  EXPECT_EQ(a.apiVersion, b.apiVersion);
  EXPECT_EQ(a.grafanaConfig, b.grafanaConfig);
  // Has to be fatal, since the block below reads both users after testing only one. It returns
  // from this helper alone, and the calling test goes on.
  ASSERT_EQ(a.user.has_value(), b.user.has_value());
  if (a.user) {
    EXPECT_EQ(a.user->login, b.user->login);
    EXPECT_EQ(a.user->name, b.user->name);
    EXPECT_EQ(a.user->email, b.user->email);
    EXPECT_EQ(a.user->role, b.user->role);
  }
  ASSERT_EQ(a.dataSourceInstanceSettings.has_value(), b.dataSourceInstanceSettings.has_value());
  if (a.dataSourceInstanceSettings) {
    const auto& x = *a.dataSourceInstanceSettings;
    const auto& y = *b.dataSourceInstanceSettings;
    EXPECT_EQ(x.id, y.id);
    EXPECT_EQ(x.uid, y.uid);
    EXPECT_EQ(x.name, y.name);
    EXPECT_EQ(x.url, y.url);
    EXPECT_EQ(x.user, y.user);
    EXPECT_EQ(x.database, y.database);
    EXPECT_EQ(x.basicAuthEnabled, y.basicAuthEnabled);
    EXPECT_EQ(x.basicAuthUser, y.basicAuthUser);
    EXPECT_EQ(x.jsonData, y.jsonData);
    EXPECT_EQ(x.decryptedSecureJsonData, y.decryptedSecureJsonData);
    EXPECT_EQ(x.lastUpdatedMS, y.lastUpdatedMS);
    EXPECT_EQ(x.apiVersion, y.apiVersion);
  }
}

TEST(ProtocolMessages, CarryEveryRequestFieldBothWays) {
  sdk::QueryDataRequest q{fullContext(), {{"http_X-Id", "1"}, {"FromAlert", "true"}}, {}};
  q.queries.push_back({"A", "kql", 500, 60000, {1000, 2000}, R"({"queryText":"events"})"});
  // The edge values: a time before the epoch, zeros, and empty strings, which must come back as
  // they are.
  q.queries.push_back({"B", "", 0, 0, {-5, 0}, ""});
  auto qBack = sdk::decodeQueryDataRequest(sdk::encodeQueryDataRequest(q));
  ASSERT_TRUE(qBack) << qBack.error().text();
  expectSameContext(qBack->pluginContext, q.pluginContext);
  // Nothing set this before encoding; it is the plugin id of the context.
  EXPECT_EQ(qBack->pluginContext.dataSourceInstanceSettings->type, "zorvik-kql-datasource");
  EXPECT_EQ(qBack->headers, q.headers);
  ASSERT_EQ(qBack->queries.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(qBack->queries[i].refId, q.queries[i].refId);
    EXPECT_EQ(qBack->queries[i].queryType, q.queries[i].queryType);
    EXPECT_EQ(qBack->queries[i].maxDataPoints, q.queries[i].maxDataPoints);
    EXPECT_EQ(qBack->queries[i].intervalMS, q.queries[i].intervalMS);
    EXPECT_EQ(qBack->queries[i].timeRange.fromEpochMS, q.queries[i].timeRange.fromEpochMS);
    EXPECT_EQ(qBack->queries[i].timeRange.toEpochMS, q.queries[i].timeRange.toEpochMS);
    EXPECT_EQ(qBack->queries[i].json, q.queries[i].json);
  }

  const sdk::CheckHealthRequest h{fullContext(), {{"http_Cookie", "c"}}};
  auto hBack = sdk::decodeCheckHealthRequest(sdk::encodeCheckHealthRequest(h));
  ASSERT_TRUE(hBack);
  expectSameContext(hBack->pluginContext, h.pluginContext);
  EXPECT_EQ(hBack->headers, h.headers);

  // Resource headers hold a list of values per name, unlike the single values of the other
  // requests, so two values check that both survive in order.
  const sdk::CallResourceRequest r{fullContext(), "events", "POST", "events?x=1", {{"Accept", {"a", "b"}}}, "body"};
  auto rBack = sdk::decodeCallResourceRequest(sdk::encodeCallResourceRequest(r));
  ASSERT_TRUE(rBack);
  expectSameContext(rBack->pluginContext, r.pluginContext);
  EXPECT_EQ(rBack->path, r.path);
  EXPECT_EQ(rBack->method, r.method);
  EXPECT_EQ(rBack->url, r.url);
  EXPECT_EQ(rBack->headers, r.headers);
  EXPECT_EQ(rBack->body, r.body);
}

TEST(ProtocolMessages, ReadAbsentOptionalPartsAsAbsent) {
  auto back = sdk::decodeCheckHealthRequest(sdk::encodeCheckHealthRequest({}));
  ASSERT_TRUE(back);
  // An absent user has to stay absent. A user with empty fields would look like a signed-in person
  // without a name.
  EXPECT_FALSE(back->pluginContext.user);
  EXPECT_FALSE(back->pluginContext.dataSourceInstanceSettings);
  EXPECT_TRUE(back->pluginContext.grafanaConfig.empty());
  // An empty message is a valid request with nothing in it.
  EXPECT_TRUE(sdk::decodeQueryDataRequest(""));
}

TEST(ProtocolMessages, RefuseBytesThatAreNoMessage) {
  auto r = sdk::decodeQueryDataRequest("\xff\xff\xff");
  ASSERT_FALSE(r);
  // The error names the message type but quotes none of the bytes.
  EXPECT_EQ(r.error().text(), "malformed QueryDataRequest message");
}

TEST(DataResponseEncoding, FillsStatusAndErrorSourceTheWayGrafanaNeedsThem) {
  struct Case {
    const char* name;
    DataResponse in;
    int32_t wantStatus;
    std::string wantSource;
  };
  // The values are frames, error, status and error source. A missing status becomes 200 without an
  // error and 500 with one, and 42 and 600 are treated as missing. The source becomes "plugin"
  // only when there is an error and none was given, so the first case keeps it empty.
  const Case cases[] = {
      {"success, nothing set", DataResponse{{}, "", 0, ""}, 200, ""},
      {"error, nothing set", DataResponse{{}, "boom", 0, ""}, 500, "plugin"},
      {"explicit status kept", DataResponse{{}, "gone", 404, ""}, 404, "plugin"},
      {"explicit source kept", DataResponse{{}, "svc down", 0, "downstream"}, 500, "downstream"},
      {"status out of range counts as unset", DataResponse{{}, "", 42, ""}, 200, ""},
      {"status above 599 counts as unset", DataResponse{{}, "x", 600, ""}, 500, "plugin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sdk::QueryDataResponse response;
    response.responses["A"] = c.in;
    auto back = sdk::decodeQueryDataResponse(sdk::encodeQueryDataResponse(response));
    ASSERT_TRUE(back) << back.error().text();
    const DataResponse& got = back->responses.at("A");
    EXPECT_EQ(got.status, c.wantStatus);
    EXPECT_EQ(got.errorSource, c.wantSource);
    EXPECT_EQ(got.error, c.in.error);
  }
}

TEST(DataResponseEncoding, SendsFramesAsArrowWithTheQueryRefIdWhenTheyHaveNone) {
  sdk::Frame frame;
  frame.name = "result";
  frame.fields.emplace_back("n", sdk::FieldType::NullableInt64, 2);
  ASSERT_TRUE(frame.fields[0].values.set(0, int64_t{7}));
  // A copy with its own reference ID; both frames go into one answer to show which of them is
  // changed.
  sdk::Frame named = frame;
  named.refId = "own";

  sdk::QueryDataResponse response;
  response.responses["A"].frames = {frame, named};
  auto back = sdk::decodeQueryDataResponse(sdk::encodeQueryDataResponse(response));
  ASSERT_TRUE(back) << back.error().text();
  const auto& frames = back->responses.at("A").frames;
  ASSERT_EQ(frames.size(), 2u);
  // The expected frame is the original with the query's key "A" filled in, and the comparison
  // covers the whole frame, values included.
  sdk::Frame want = frame;
  want.refId = "A";
  EXPECT_EQ(frames[0], want);
  EXPECT_EQ(frames[1], named);
}

TEST(DataResponseEncoding, TurnsAFrameThatCannotBeEncodedIntoThatQuerysError) {
  sdk::Frame ragged;
  // Columns of 2 and 3 rows cannot form one table, so the Arrow encoding has to refuse the frame.
  ragged.fields.emplace_back("a", sdk::FieldType::Int64, 2);
  ragged.fields.emplace_back("b", sdk::FieldType::Int64, 3);
  sdk::QueryDataResponse response;
  response.responses["A"].frames = {ragged};
  response.responses["B"].frames = {};
  auto back = sdk::decodeQueryDataResponse(sdk::encodeQueryDataResponse(response));
  ASSERT_TRUE(back);
  const DataResponse& a = back->responses.at("A");
  EXPECT_TRUE(a.frames.empty());
  // Only the prefix is compared; the rest is the encoder's own reason.
  EXPECT_TRUE(a.error.starts_with("failed to encode data frame: ")) << a.error;
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.errorSource, "plugin");
  // The broken frame costs its own query the result, while B in the same message stays a success.
  EXPECT_EQ(back->responses.at("B").status, 200);
}

TEST(DataResponseEncoding, DropsTheFramesOfAQueryThatWouldTakeTheMessagePastTheLimit) {
  // A frame of `rows` 64-bit values: its Arrow bytes grow by 8 per row.
  auto frameOf = [](size_t rows) {
    sdk::Frame f;
    f.fields.emplace_back("n", sdk::FieldType::Int64, rows);
    return f;
  };
  // Takes the frame by value because it sets the reference ID. The encoder does the same for
  // frames without one, and the ID is part of the Arrow bytes, so the size would be off without
  // it.
  auto arrowSize = [](sdk::Frame f, const std::string& refId) {
    f.refId = refId;
    auto bytes = sdk::marshalArrow(std::move(f));
    EXPECT_TRUE(bytes);
    return bytes ? bytes->size() : 0;
  };
  // The values of A take 80 bytes and those of C 40,000, which fit together. B needs 8,000 plus
  // 160,000 and goes over the limit by itself.
  constexpr size_t kLimit = 100'000;
  sdk::QueryDataResponse response;
  response.responses["A"].frames = {frameOf(10)};
  // B's first frame would fit alone; with its second it does not, and both go.
  response.responses["B"].frames = {frameOf(1000), frameOf(20'000)};
  // A success status set beforehand, which dropping the frames must replace with 500.
  response.responses["B"].status = 200;
  response.responses["C"].frames = {frameOf(5000)};
  // The error reports the size of all of the query's frames, not just of the one that crossed the
  // limit.
  const size_t bSize = arrowSize(frameOf(1000), "B") + arrowSize(frameOf(20'000), "B");

  const std::string bytes = sdk::encodeQueryDataResponse(response, kLimit);
  // The limit covers the whole message, so the error text put in place of B's frames counts as
  // well.
  EXPECT_LE(bytes.size(), kLimit);
  auto back = sdk::decodeQueryDataResponse(bytes);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->responses.at("A").frames.size(), 1u);
  EXPECT_EQ(back->responses.at("A").error, "");
  const DataResponse& b = back->responses.at("B");
  EXPECT_TRUE(b.frames.empty());
  EXPECT_EQ(b.error, "the result is too large to send to Grafana: " + std::to_string(bSize) +
                         " bytes; narrow the query or add a take/limit");
  EXPECT_EQ(b.status, 500);
  EXPECT_EQ(b.errorSource, "plugin");
  // Queries after a dropped one still get their frames when they fit.
  ASSERT_EQ(back->responses.at("C").frames.size(), 1u);
  // Having the right number of rows shows that C arrived whole and was not cut to fit.
  EXPECT_EQ(back->responses.at("C").frames[0].rows(), 5000u);

  // Without a limit of its own the message may be as large as Grafana accepts.
  auto whole = sdk::decodeQueryDataResponse(sdk::encodeQueryDataResponse(response));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->responses.at("B").frames.size(), 2u);
  EXPECT_EQ(whole->responses.at("B").error, "");
}

// The service writes QueryData answers by hand; the generated serialiser is the reference.
TEST(DataResponseEncoding, TheHandWrittenWireBytesAreTheGeneratedSerialisers) {
  auto frameOf = [](size_t rows) {
    sdk::Frame f;
    f.fields.emplace_back("n", sdk::FieldType::Int64, rows);
    return f;
  };
  sdk::Frame ragged;
  ragged.fields.emplace_back("a", sdk::FieldType::Int64, 2);
  ragged.fields.emplace_back("b", sdk::FieldType::Int64, 3);
  struct Case {
    const char* name;
    sdk::QueryDataResponse response;
    // Cases that leave this out run with the default limit.
    size_t limit = sdk::kMaxResponseBytes;
  };
  // A length up to 127 takes one varint byte and 128 takes two, which is why error texts of
  // exactly these sizes appear below. The 130,000-row frame holds 1,040,000 bytes of values.
  std::vector<Case> cases;
  cases.push_back({"no queries", {}});
  cases.push_back({"one empty answer", {{{"A", DataResponse{}}}}});
  // The empty key tests how a default value is written as a map key, and 300 characters need a
  // two-byte length.
  cases.push_back({"an empty reference ID and a long one", {{{"", DataResponse{}}, {std::string(300, 'r'), DataResponse{}}}}});
  // Lengths on either side of one-byte varints, frames of several kilobytes (two- and three-byte
  // lengths) and a megabyte (three bytes), errors, own sources and statuses.
  cases.push_back({"frames, errors and statuses",
                   {{{"A", DataResponse{{frameOf(1), frameOf(2000)}, "", 0, ""}},
                     {"B", DataResponse{{}, std::string(127, 'e'), 404, "downstream"}},
                     {"C", DataResponse{{frameOf(130'000)}, std::string(128, 'e'), 0, ""}},
                     {"Ä", DataResponse{{ragged}, "", 201, ""}}}}});
  // B's values take 160,000 bytes against a limit of 50,000, so both encoders must drop the same
  // frames and write the same error.
  cases.push_back({"a query over the limit", {{{"A", DataResponse{{frameOf(10)}, "", 0, ""}}, {"B", DataResponse{{frameOf(20'000)}, "", 0, ""}}}}, 50'000});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string want = sdk::encodeQueryDataResponse(c.response, c.limit);
    const std::vector<std::string> pieces = sdk::encodeQueryDataResponsePieces(c.response, c.limit);
    std::string got;
    for (const std::string& piece : pieces) {
      // Pieces are written out one after the other, and none of them may be empty.
      EXPECT_FALSE(piece.empty());
      got += piece;
    }
    EXPECT_EQ(got.size(), want.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print a megabyte of binary data; the
    // size check before it gives the first hint.
    EXPECT_TRUE(got == want);
  }
}

TEST(HealthAndResourceEncoding, RoundTrip) {
  // The details are JSON carried as text, so they must return character for character.
  const sdk::CheckHealthResult h{sdk::HealthStatus::Error, "broken", R"({"k":1})"};
  auto hBack = sdk::decodeCheckHealthResult(sdk::encodeCheckHealthResult(h));
  ASSERT_TRUE(hBack);
  EXPECT_EQ(hBack->status, h.status);
  EXPECT_EQ(hBack->message, h.message);
  EXPECT_EQ(hBack->jsonDetails, h.jsonDetails);

  const sdk::CallResourceResponse r{201, {{"Content-Type", {"application/json"}}}, "{}"};
  auto rBack = sdk::decodeCallResourceResponse(sdk::encodeCallResourceResponse(r));
  ASSERT_TRUE(rBack);
  EXPECT_EQ(rBack->status, 201);
  EXPECT_EQ(rBack->headers, r.headers);
  EXPECT_EQ(rBack->body, "{}");
}

}  // namespace
