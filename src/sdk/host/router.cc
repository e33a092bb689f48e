/*
 * Collects a handler's response and picks handlers by exact path. The first write settles the
 * status, guessing a content type if neither status nor type was set; take() then hands everything
 * over.
 */
#include "sdk/host/router.h"

#include <strings.h>

#include <utility>

#include "sdk/host/sniff.h"

namespace sdk {
namespace {

bool hasHeader(const ResourceHeaders& headers, std::string_view name) {
  for (const auto& [key, values] : headers) {
    // Sizes are compared first, since strncasecmp alone would accept a longer key that merely
    // begins with `name`.
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) return true;
  }
  return false;
}

}  // namespace

void ResponseWriter::writeHeader(int status) {
  if (!status_ && !written_) status_ = status;
}

void ResponseWriter::write(std::string_view bytes) {
  // Even an empty first write settles the status, after which writeHeader has no effect.
  if (!written_) {
    written_ = true;
    if (!status_) {
      status_ = 200;
      if (!hasHeader(headers_, "Content-Type") && !hasHeader(headers_, "Transfer-Encoding")) {
        headers_["Content-Type"] = {std::string(detectContentType(bytes))};
      }
    }
  }
  body_.append(bytes);
}

CallResourceResponse ResponseWriter::take() {
  CallResourceResponse r{status(), std::move(headers_), std::move(body_)};
  *this = ResponseWriter();
  return r;
}

void Router::handle(std::string path, ResourceHandler handler) {
  routes_.insert_or_assign(std::move(path), std::move(handler));
}

void Router::serve(ResponseWriter& w, const IncomingRequest& r) const {
  // Paths arrive decoded, so "/a%2Fb" finds the route "/a/b".
  const auto it = routes_.find(r.path);
  if (it == routes_.end()) return notFound(w);
  it->second(w, r);
}

void notFound(ResponseWriter& w) {
  w.headers()["Content-Type"] = {"text/plain; charset=utf-8"};
  w.headers()["X-Content-Type-Options"] = {"nosniff"};
  // Must precede the write, which would otherwise settle the status at 200.
  w.writeHeader(404);
  w.write("404 page not found\n");
}

}  // namespace sdk
