// Resource calls: the call's path and url become the request a handler sees (percent escapes
// decoded, the query split off), and the router picks the handler by exact path or answers 404.
// Input lines: path, url, method; the rest is the body, which the handler writes back so that
// its first bytes are sniffed for a content type.

#include <string>

#include "fuzz/fuzz_check.h"
#include "sdk/host/resource_adapter.h"
#include "sdk/host/router.h"

namespace {

std::string_view nextLine(std::string_view& in) {
  const size_t end = in.find('\n');
  const std::string_view line = in.substr(0, end);
  in.remove_prefix(end == std::string_view::npos ? in.size() : end + 1);
  return line;
}

const sdk::Router& router() {
  static const sdk::Router r = [] {
    sdk::Router r;
    for (const char* path : {"/events", "/schema/tables", "/schema/columns", "/"}) {
      r.handle(path, [](sdk::ResponseWriter& w, const sdk::IncomingRequest& req) { w.write(req.body); });
    }
    return r;
  }();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzzText(data, size);
  sdk::CallResourceRequest call;
  call.path = nextLine(in);
  call.url = nextLine(in);
  call.method = nextLine(in);
  call.body = in;
  const bool plainPath = call.path.find_first_of("%?#") == std::string::npos;
  const std::string path = call.path;

  auto request = sdk::incomingRequestFrom(std::move(call));
  if (!request) {
    ZK_FUZZ_CHECK(!plainPath, "a path without escapes always decodes");
    return 0;
  }
  ZK_FUZZ_CHECK(!request->method.empty(), "a method always");
  if (plainPath) {
    ZK_FUZZ_CHECK(request->path == (path.starts_with('/') ? path : "/" + path), "a plain path is kept");
  }

  sdk::ResponseWriter w;
  router().serve(w, *request);
  const bool known = request->path == "/events" || request->path == "/schema/tables" ||
                     request->path == "/schema/columns" || request->path == "/";
  ZK_FUZZ_CHECK(known ? w.status() == 200 && w.body() == request->body
                      : w.status() == 404 && w.body() == "404 page not found\n",
                "exact paths only");
  ZK_FUZZ_CHECK(w.headers().contains("Content-Type"), "a content type always");
  return 0;
}
