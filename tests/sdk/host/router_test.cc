/*
 * Follows a resource call from the plugin protocol to a handler and back. The call is first turned
 * into an incoming request, with its path and query worked out as Go would; the router then picks
 * a handler by exact path, and the handler answers through a response writer whose contents are
 * taken at the end as the response. The adapter joins these steps and fails the call if the first
 * one does. The tests cover each stage by itself and then the router and adapter together.
 */
#include "sdk/host/router.h"

#include <string>

#include <gtest/gtest.h>

#include "sdk/host/resource_adapter.h"

namespace {

using sdk::CallResourceRequest;
using sdk::IncomingRequest;
using sdk::ResourceHeaders;
using sdk::ResponseWriter;

// The path gains a leading slash if it lacks one, loses its fragment, is split at a question mark
// and is percent-decoded. The url supplies only the query. When both have one they are joined by
// "?": "events?inpath=1" with "events?q=2" gives "/events" and "inpath=1?q=2".
TEST(IncomingRequestFrom, BuildsThePathAndQueryTheWayGoDoes) {
  struct Case {
    const char* name;
    std::string path, url;
    std::string wantPath, wantQuery;
  };
  const Case cases[] = {
      {"query comes from the url", "events", "events?from=1&to=2", "/events", "from=1&to=2"},
      {"leading slash kept", "/events", "/events", "/events", ""},
      {"empty path becomes the root", "", "?x=1", "/", "x=1"},
      {"escaped slash is decoded", "events%2Fx", "events%2Fx", "/events/x", ""},
      {"space stays", "events x", "events%20x", "/events x", ""},
      {"a question mark in the path starts the query", "events?inpath=1", "events?q=2", "/events", "inpath=1?q=2"},
      {"fragment dropped from the path", "events#frag", "events", "/events", ""},
      {"fragment dropped from the url's query", "events", "events?a=1#frag", "/events", "a=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = sdk::incomingRequestFrom(CallResourceRequest{{}, c.path, "GET", c.url, {}, {}});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->path, c.wantPath);
    EXPECT_EQ(r->rawQuery, c.wantQuery);
  }
}

TEST(IncomingRequestFrom, DefaultsTheMethodAndKeepsEverythingElse) {
  CallResourceRequest call{{}, "events", "", "events", {{"X-Thing", {"a", "b"}}}, "body"};
  call.pluginContext.orgId = 7;
  auto r = sdk::incomingRequestFrom(call);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->method, "GET");
  EXPECT_EQ(r->headers, (ResourceHeaders{{"X-Thing", {"a", "b"}}}));
  EXPECT_EQ(r->body, "body");
  EXPECT_EQ(r->pluginContext.orgId, 7);

  // Only an empty method is replaced by GET.
  call.method = "get";  // kept as given: handlers decide what a lower-case method means
  EXPECT_EQ(sdk::incomingRequestFrom(call)->method, "get");
}

TEST(IncomingRequestFrom, RefusesABadPercentEscapeBeforeAnyHandlerRuns) {
  auto r = sdk::incomingRequestFrom(CallResourceRequest{{}, "ev%zzents", "GET", "ev%zzents", {}, {}});
  ASSERT_FALSE(r);
  // The quoted path already has its leading slash, so the slash is added before parsing and shows
  // up in the message.
  EXPECT_EQ(r.error().text(), R"(parse "/ev%zzents": invalid URL escape "%zz")");
  // An escape cut short at the end of the path is refused too; the url is empty here, so the path
  // alone causes it.
  EXPECT_FALSE(sdk::incomingRequestFrom(CallResourceRequest{{}, "events%2", "GET", "", {}, {}}));
}

// The first writeHeader or write fixes the status, and later statuses are ignored. A content type
// is sniffed only when a write comes first, without a prior writeHeader, and the handler has set
// none. Headers stay open until the response is taken, which is how "X-Late" gets in after the
// body.
TEST(ResponseWriter, SettlesStatusAndContentTypeOnTheFirstWrite) {
  struct Case {
    const char* name;
    // A plain function pointer, so the handlers in the table cannot capture anything.
    void (*handler)(ResponseWriter&);
    int wantStatus;
    ResourceHeaders wantHeaders;
    std::string wantBody;
  };
  const Case cases[] = {
      {"nothing written", [](ResponseWriter&) {}, 200, {}, ""},
      {"status only", [](ResponseWriter& w) { w.writeHeader(418); }, 418, {}, ""},
      {"status then body: no sniffing",
       [](ResponseWriter& w) {
         w.writeHeader(201);
         w.write(R"({"a":1})");
       },
       201, {}, R"({"a":1})"},
      {"body only: sniffed",
       [](ResponseWriter& w) { w.write(R"({"a":1})"); },
       200, {{"Content-Type", {"text/plain; charset=utf-8"}}}, R"({"a":1})"},
      {"content type set by the handler wins",
       [](ResponseWriter& w) {
         w.headers()["Content-Type"] = {"application/json"};
         w.write("{}");
       },
       200, {{"Content-Type", {"application/json"}}}, "{}"},
      {"content type set in lower case is still seen",
       [](ResponseWriter& w) {
         // The check for an existing content type ignores case, yet the key is sent as the handler
         // spelled it; no second, canonical entry is added.
         w.headers()["content-type"] = {"application/json"};
         w.write("{}");
       },
       200, {{"content-type", {"application/json"}}}, "{}"},
      {"html sniffed from the first write only",
       [](ResponseWriter& w) {
         w.write("<html>");
         // The explicit length keeps the NUL byte, which would otherwise end the string. With the
         // 6 bytes of "<html>" the body comes to 8.
         w.write(std::string("\0\1", 2));
       },
       200, {{"Content-Type", {"text/html; charset=utf-8"}}}, std::string("<html>\0\1", 8)},
      {"status after a write is ignored",
       [](ResponseWriter& w) {
         w.write("x");
         w.writeHeader(500);
       },
       200, {{"Content-Type", {"text/plain; charset=utf-8"}}}, "x"},
      {"second status is ignored",
       [](ResponseWriter& w) {
         w.writeHeader(500);
         w.writeHeader(201);
       },
       500, {}, ""},
      {"header added after writing still reaches the response",
       [](ResponseWriter& w) {
         w.writeHeader(202);
         w.write("x");
         w.headers()["X-Late"] = {"1"};
       },
       202, {{"X-Late", {"1"}}}, "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new writer, as the status settles once per writer.
    ResponseWriter w;
    c.handler(w);
    const sdk::CallResourceResponse r = w.take();
    EXPECT_EQ(r.status, c.wantStatus);
    EXPECT_EQ(r.headers, c.wantHeaders);
    EXPECT_EQ(r.body, c.wantBody);
  }
}

TEST(Router, MatchesExactPathsOnlyAndAnswersOthersLikeGo) {
  sdk::Router router;
  // Echoes the query so the table can show that it reaches the handler although routing ignores
  // it. With no query the body is "events " with its trailing space.
  router.handle("/events", [](ResponseWriter& w, const IncomingRequest& r) { w.write("events " + r.rawQuery); });
  router.handle("/alerts", [](ResponseWriter& w, const IncomingRequest&) { w.write("alerts"); });
  // The router is moved into the adapter, so routes must be registered before this point.
  auto call = sdk::resourceCallAdapter(std::move(router));

  // The full answer for an unmatched path: Go's plain-text 404 with its newline and nosniff
  // header.
  const sdk::CallResourceResponse notFound{
      404,
      {{"Content-Type", {"text/plain; charset=utf-8"}}, {"X-Content-Type-Options", {"nosniff"}}},
      "404 page not found\n"};
  struct Case {
    const char* name;
    std::string path, url;
    std::string wantBody;  // empty: not found
  };
  // Matching uses the decoded path, so "events%2Fx" is looked up as "/events/x" and finds no
  // route, and an empty path is looked up as "/". Neither falls back to a shorter route.
  const Case cases[] = {
      {"exact path", "events", "events", "events "},
      {"query string ignored for routing", "events", "events?from=1", "events from=1"},
      {"second route", "alerts", "alerts", "alerts"},
      {"trailing slash", "events/", "events/", ""},
      {"capital letter", "Events", "Events", ""},
      {"sub-path", "events/x", "events/x", ""},
      {"root", "", "", ""},
      {"escaped slash", "events%2Fx", "events%2Fx", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call(CallResourceRequest{{}, c.path, "GET", c.url, {}, {}});
    ASSERT_TRUE(r) << r.error().text();
    if (c.wantBody.empty()) {
      EXPECT_EQ(r->status, notFound.status);
      EXPECT_EQ(r->headers, notFound.headers);
      EXPECT_EQ(r->body, notFound.body);
    } else {
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, c.wantBody);
    }
  }
}

// A request that cannot be built comes back as an error of the call itself, not as an HTTP
// response with an error status, and the handler must not have run.
TEST(ResourceCallAdapter, FailsTheCallWhenTheRequestCannotBeBuilt) {
  bool ran = false;
  auto call = sdk::resourceCallAdapter([&ran](ResponseWriter&, const IncomingRequest&) { ran = true; });
  auto r = call(CallResourceRequest{{}, "%zz", "GET", "%zz", {}, {}});
  ASSERT_FALSE(r);
  EXPECT_FALSE(ran);
}

}  // namespace
