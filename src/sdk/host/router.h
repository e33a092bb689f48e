#pragma once
// Resource calls as HTTP: the request a resource handler reads, the response writer it fills, and
// a router that picks the handler by exact path and answers unknown paths like Go's ServeMux.
//   sdk::Router router;
//   router.handle("/events", [](sdk::ResponseWriter& w, const sdk::IncomingRequest& r) { w.write("{}"); });
// Router: immutable once built, share freely. ResponseWriter: one per call, not thread-safe.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "sdk/host/context.h"
#include "sdk/host/resource.h"

namespace sdk {

struct IncomingRequest {
  std::string method;    // never empty ("GET" when the call named none)
  std::string path;      // decoded, with a leading "/" ("/events")
  std::string rawQuery;  // after the "?", still encoded ("from=1&to=2"); empty when none
  ResourceHeaders headers;
  std::string body;
  PluginContext pluginContext;
  std::stop_token cancel = {};  // the call's: see CallResourceRequest
};

// Collects one response. Status and content type are settled by the first write: a status set
// before it is kept (and nothing is sniffed); otherwise the status is 200 and, when the headers
// name no Content-Type, one is guessed from the bytes of that first write.
class ResponseWriter {
 public:
  // The live header map; changes made after writing still reach the response.
  ResourceHeaders& headers() { return headers_; }
  // Sets the status if none has been set and nothing written yet; otherwise ignored.
  void writeHeader(int status);
  void write(std::string_view bytes);

  int status() const { return status_.value_or(200); }
  const std::string& body() const { return body_; }
  // The response as collected; the writer is left empty.
  CallResourceResponse take();

 private:
  std::optional<int> status_;
  bool written_ = false;
  ResourceHeaders headers_;
  std::string body_;
};

using ResourceHandler = std::function<void(ResponseWriter&, const IncomingRequest&)>;

class Router {
 public:
  // Routes requests whose path is exactly `path` (case-sensitive; no prefix or trailing-slash
  // matching). A second handler for the same path replaces the first.
  void handle(std::string path, ResourceHandler handler);
  // Runs the handler of the request's path, or answers not found.
  void serve(ResponseWriter& w, const IncomingRequest& r) const;

 private:
  std::map<std::string, ResourceHandler, std::less<>> routes_;
};

// Go's not-found answer: 404, "404 page not found\n", text/plain and nosniff headers.
void notFound(ResponseWriter& w);

}  // namespace sdk
