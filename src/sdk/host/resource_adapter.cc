/*
 * Turns a resource call into the HTTP-style request a handler reads, runs the handler and returns
 * what it wrote. The path and the url's query are joined into one target, then split again at the
 * first "?". A malformed escape ends the call with an error before the handler runs.
 */
#include "sdk/host/resource_adapter.h"

#include <memory>
#include <string>
#include <utility>

#include "common/percent_decode.h"

namespace sdk {

// Path "a?b=1" with url "a?c=2" yields path "/a" and raw query "b=1?c=2".
common::Result<IncomingRequest> incomingRequestFrom(CallResourceRequest call) {
  // The query comes only from the url; the path may carry a "?" of its own, which then starts the
  // query, as when the two are joined into one request target.
  std::string target = std::move(call.path);
  if (const size_t q = call.url.find('?'); q != std::string::npos) {
    std::string_view query = std::string_view(call.url).substr(q + 1);
    query = query.substr(0, query.find('#'));
    if (!query.empty()) {
      target += '?';
      target += query;
    }
  }
  if (!target.starts_with('/')) target.insert(0, 1, '/');

  // Both views point into target, so it must stay unchanged until rawQuery is copied below.
  std::string_view path = target;
  std::string_view rawQuery;
  if (const size_t q = path.find('?'); q != std::string_view::npos) {
    rawQuery = path.substr(q + 1);
    path = path.substr(0, q);
  }
  if (const size_t hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);

  // Decoding follows the cuts at "?" and "#", so an escaped "%3F" stays part of the path instead
  // of starting a query.
  std::string decoded;
  if (const size_t bad = common::percentDecode(path, decoded, common::BrokenEscapes::Refuse); bad != std::string::npos)
    return common::fail("parse \"" + std::string(target) + "\": invalid URL escape \"" + std::string(path.substr(bad, 3)) +
                        "\"");

  IncomingRequest r;
  r.method = call.method.empty() ? "GET" : std::move(call.method);
  r.path = std::move(decoded);
  r.rawQuery = std::string(rawQuery);
  r.headers = std::move(call.headers);
  r.body = std::move(call.body);
  r.pluginContext = std::move(call.pluginContext);
  r.cancel = std::move(call.cancel);
  return r;
}

CallResourceFunction resourceCallAdapter(ResourceHandler handler) {
  return [handler = std::move(handler)](CallResourceRequest call) -> common::Result<CallResourceResponse> {
    auto request = incomingRequestFrom(std::move(call));
    if (!request) return std::unexpected(std::move(request.error()));
    ResponseWriter w;
    handler(w, *request);
    return w.take();
  };
}

CallResourceFunction resourceCallAdapter(Router router) {
  // Copies of the returned function share this one const Router.
  auto shared = std::make_shared<const Router>(std::move(router));
  return resourceCallAdapter([shared](ResponseWriter& w, const IncomingRequest& r) { shared->serve(w, r); });
}

}  // namespace sdk
