#pragma once
// The outgoing HTTP client of a data source instance: HTTP/1.1 over TLS on libcurl, with the
// standard data source options (timeouts, TLS material, basic auth, custom headers). Transport
// failures come back as texts shaped like Go's client errors (`Post "URL": dial tcp ...`),
// because users and the error mapping above look for Go's phrases in them.
//   auto client = sdk::HttpClient::create(options);   // Result<std::shared_ptr<const HttpClient>>
//   auto resp = (*client)->send({.method = "GET", .url = "https://host/x"});
// Thread-safe: one client serves any number of threads at once; TLS sessions and DNS answers are
// shared between requests under locks; each exchange has its own curl handle and checks out a multi
// handle of the client's pool (multi_pool.h), whose connections only it uses meanwhile and whose
// wait a stop request wakes from any thread; the once-only warning about the response limit is
// guarded by a once_flag.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "sdk/http/proxy_env.h"
#include "sdk/log/logger.h"
#include "sdk/http/trust_store.h"

namespace sdk {

struct HttpHeader {
  std::string name = {};
  std::string value = {};
  bool operator==(const HttpHeader&) const = default;
};
using HttpHeaders = std::vector<HttpHeader>;

struct HttpRequest {
  std::string method = {};  // empty means GET
  std::string url = {};
  HttpHeaders headers = {};
  std::optional<std::string> body = {};  // nullopt: no body; "" : an empty body
  // How the URL is written in error texts when it must not appear as sent (for example with an
  // identifier replaced by a placeholder). Empty: the URL itself. Passwords in the user-info part
  // are masked either way.
  std::string displayUrl = {};
  // Stopped when nobody waits for the answer any more (the caller was cancelled, or the process is
  // stopping): the exchange ends at once, before or during the transfer, with Go's text for a
  // cancelled request (`Get "URL": context canceled`).
  std::stop_token cancel = {};
  // Bounds this one exchange more tightly than the client's own timeout. Zero: the client's.
  std::chrono::nanoseconds timeout{0};
};

struct HttpResponse {
  int status = 0;
  std::string statusText;  // code and reason phrase as the server sent them, e.g. "401 Unauthorized"
  HttpHeaders headers;     // of the final response, as received
  std::string body;        // decoded when the server compressed it
  // Set when the connection failed or timed out after the headers, or the body passed the
  // client's response limit: `body` then holds what arrived before that.
  std::optional<common::Error> bodyError;
  // The body passed the response limit (bodyError says so too); the transfer was cut off there.
  bool bodyTooLarge = false;
};

struct HttpBasicAuth {
  std::string user = {};
  std::string password = {};
};

// Negative durations follow Go's transport: see each field.
struct HttpClientOptions {
  // Limit for a whole exchange: connection, TLS, request, response headers and body.
  // Zero or negative: no limit.
  std::chrono::nanoseconds timeout = std::chrono::seconds(30);
  // Name resolution and TCP connect. Zero: no limit of ours; negative: every dial fails at once.
  std::chrono::nanoseconds dialTimeout = std::chrono::seconds(10);
  // TCP keep-alive probe interval. Zero: 15 s; negative: keep-alive off.
  std::chrono::nanoseconds keepAlive = std::chrono::seconds(30);
  // TLS handshake. Zero: no limit of ours.
  std::chrono::nanoseconds tlsHandshakeTimeout = std::chrono::seconds(10);
  // Wait for "100 Continue" when a request asks for it. Zero or negative: send the body at once.
  std::chrono::nanoseconds expectContinueTimeout = std::chrono::seconds(1);
  // Idle connections kept for reuse across all hosts: each of at most this many idle multi
  // handles keeps those its exchanges left, about one per host. Zero or negative: 10000.
  int64_t maxIdleConns = 100;
  // Kept for completeness; libcurl's connection caches have no per-host caps, so these two are
  // not enforced.
  int64_t maxConnsPerHost = 0;
  int64_t maxIdleConnsPerHost = 100;
  // An idle connection older than this is not reused. Zero or negative: no limit.
  std::chrono::nanoseconds idleConnTimeout = std::chrono::seconds(90);

  bool tlsSkipVerify = false;  // no chain check and no host name check
  std::string tlsCACert = {};      // PEM; when set, the only trusted roots
  std::string tlsClientCert = {};  // PEM; used only together with tlsClientKey
  std::string tlsClientKey = {};   // PEM; kept in memory only
  std::string serverName = {};     // name sent in SNI and checked in the certificate instead of the URL's host
  // The system's trusted roots, used when verifying without tlsCACert; for tests and tools.
  // Empty: systemTrustStore().
  std::optional<TrustStore> trustStore = {};
  // The proxy variables, for tests and tools. Empty: processProxyEnvironment(). Every transfer
  // names its proxy (or none) to libcurl, so libcurl's own reading of the environment never applies.
  std::optional<ProxyEnvironment> proxyEnvironment = {};

  std::optional<HttpBasicAuth> basicAuth = {}; // sent unless the request has its own Authorization
  HttpHeaders headers = {};                // replace request headers of the same name
  std::string userAgent = {};                  // empty: no User-Agent header

  // The most body bytes an answer may have, counted after content decoding, so that neither a
  // compressed nor an endless body can outgrow it. Zero or negative: GF_DATAPROXY_RESPONSE_LIMIT
  // from the environment when the client is made, if it is a number above zero, else
  // kDefaultResponseLimit.
  int64_t responseLimit = 0;
  // Where the client warns, once, that a body passed the limit. Empty: nowhere.
  std::optional<Logger> log = {};
};

// The response limit when nothing sets one: generous, yet below what a 32-bit process can hold.
inline constexpr int64_t kDefaultResponseLimit = sizeof(void*) == 4 ? int64_t{256} << 20 : int64_t{1} << 30;

// The environment variable Grafana's data source proxy takes its response limit from.
inline constexpr const char* kResponseLimitEnv = "GF_DATAPROXY_RESPONSE_LIMIT";

// A response limit written as a decimal number of bytes; 0 when the text is not one, or is not
// above zero (such a setting is skipped for the next one).
int64_t parseResponseLimit(std::string_view text);

// Keeps libcurl's process-wide state alive. `main` makes one before any thread starts; every
// client also holds one, so tests and tools need nothing extra. Copies count as holders too.
// Each one first removes SSLKEYLOGFILE from the environment when it is there, before libcurl's
// set-up can read it: inherited from Grafana's environment, it would make libcurl write every TLS
// session's secrets to that file. That changes the environment, so the first one must be made
// while no other thread reads or changes it, as `main` does before serving (libcurl's set-up asks
// the same); once the variable is gone, later ones only read it, from any thread.
class HttpGlobal {
 public:
  HttpGlobal();
  ~HttpGlobal();
  HttpGlobal(const HttpGlobal&);
  HttpGlobal& operator=(const HttpGlobal&) = default;
};

class HttpClient {
 public:
  // Checks the TLS material; fails with texts such as "failed to parse TLS CA PEM certificate".
  static common::Result<std::shared_ptr<const HttpClient>> create(HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One exchange; blocks until the response is read whole, the transfer fails, the timeout
  // runs out or the request's cancel token is stopped. Statuses of every kind are responses; only transport failures are errors. Redirects
  // are not followed.
  common::Result<HttpResponse> send(const HttpRequest& request) const;

  // The response limit in force, in bytes.
  int64_t responseLimit() const;

  struct Impl;

 private:
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// How a send ends when its cancel token is stopped.
using common::kCanceledText;

// "Basic " and the standard Base64 (RFC 4648, padded) of user, ":" and password: the value of an
// Authorization header with HTTP Basic credentials.
std::string basicAuthorization(std::string_view user, std::string_view password);

// The URL with the password of its user-info part, if any, written as "***".
std::string redactUrlPassword(std::string_view url);

}  // namespace sdk
