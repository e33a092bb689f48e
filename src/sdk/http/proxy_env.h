#pragma once
// Which proxy an outgoing request goes through, decided from the environment by the rules of Go's
// http.ProxyFromEnvironment, which Grafana's other data sources follow:
//   - https URLs use HTTPS_PROXY, else https_proxy; http URLs use HTTP_PROXY, else http_proxy
//     (a variable set to "" counts as unset). ALL_PROXY and all_proxy are never read.
//   - NO_PROXY, else no_proxy, lists hosts that go direct; "localhost" and loopback addresses
//     always go direct.
//   - Under CGI (REQUEST_METHOD set) a request that would use the http proxy fails instead,
//     since there a client's "Proxy:" header arrives as HTTP_PROXY.
//   auto route = sdk::proxyFor(sdk::processProxyEnvironment(), "https", "svc.example", "443");
//   if (route && route->direct()) ...
// Immutable values and pure functions, except processProxyEnvironment (read once); safe from any thread.

#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace sdk {

struct ProxyEnvironment {
  std::string httpProxy = {};   // HTTP_PROXY, else http_proxy
  std::string httpsProxy = {};  // HTTPS_PROXY, else https_proxy
  std::string noProxy = {};     // NO_PROXY, else no_proxy
  bool cgi = false;             // REQUEST_METHOD is set
};

// The variables through `getenv` (null: not set), taken as Go takes them.
ProxyEnvironment proxyEnvironmentFrom(const std::function<const char*(const char*)>& getenv);

// The process's own, read on first use and kept: Go also reads them once per process.
const ProxyEnvironment& processProxyEnvironment();

// Where one request goes.
struct ProxyRoute {
  // "scheme://[user-info@]host:port" as libcurl takes it; empty: straight to the server.
  std::string url = {};
  std::string host = {};  // the proxy's, for error texts
  std::string port = {};
  bool direct() const { return url.empty(); }
};

// The route for a request to `scheme`://`host`:`port` (host as in the URL, IPv6 in brackets or
// not; port always given, the scheme's default when the URL has none).
// A proxy value without a scheme means http://; http, https, socks5 and socks5h are accepted, and
// anything else fails with `invalid proxy address "VALUE": ...`, its password masked. Go's socks5
// lets the proxy resolve the server's name, which libcurl calls socks5h, so that is what
// socks5 becomes. The port defaults by the proxy's scheme (80, 443, 1080) as in Go; libcurl
// would take 1080 for an http proxy.
common::Result<ProxyRoute> proxyFor(const ProxyEnvironment& env, std::string_view scheme, std::string_view host,
                                    std::string_view port);

}  // namespace sdk
