#include "sdk/host/resource_adapter.h"

#include <memory>
#include <string>
#include <utility>

#include "common/ascii.h"

namespace sdk {
namespace {

using common::hexValue;

common::Result<std::string> percentDecode(std::string_view in, std::string_view whole) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    const int hi = i + 2 < in.size() ? hexValue(in[i + 1]) : -1;
    const int lo = i + 2 < in.size() ? hexValue(in[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      const std::string_view bad = in.substr(i, 3);
      return common::fail("parse \"" + std::string(whole) + "\": invalid URL escape \"" + std::string(bad) + "\"");
    }
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace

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

  std::string_view path = target;
  std::string_view rawQuery;
  if (const size_t q = path.find('?'); q != std::string_view::npos) {
    rawQuery = path.substr(q + 1);
    path = path.substr(0, q);
  }
  if (const size_t hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);

  auto decoded = percentDecode(path, target);
  if (!decoded) return std::unexpected(std::move(decoded.error()));

  IncomingRequest r;
  r.method = call.method.empty() ? "GET" : std::move(call.method);
  r.path = std::move(*decoded);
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
  auto shared = std::make_shared<const Router>(std::move(router));
  return resourceCallAdapter([shared](ResponseWriter& w, const IncomingRequest& r) { shared->serve(w, r); });
}

}  // namespace sdk
