#pragma once
// The stand-in query service: a real HTTPS (or plain HTTP) server on a loopback port that speaks
// the query service's API under /api/storagedataaccess[/<account>]/v2/:
//   POST query                 submit (body: KQL text)   -> {"queryId":"q…","state":"RUNNING"}
//   GET  query/<id>            status                    -> {"queryId":…,"state":"RUNNING"|"COMPLETE"|…}
//   POST query/<id>/cancel     cancel                    -> {"queryId":…,"state":"CANCELLED"}
//   POST query/<id>/results    results                   -> the results body
//   POST sync/query            synchronous query         -> the results body
// A submit whose body is exactly "events | take 1" is the plugin's connection test (Endpoint::Test).
// Failures answer with the error record {"error_code","error_message","error_message_args"}.
//
// Tests script it: each endpoint has a queue of answers, used first-in first-out; an endpoint
// whose queue is empty (a Test request also looks in the Submit queue) answers with the built-in
// behaviour: credentials and account checks, then the small KQL of kql.h over the sample tables.
// Every request is recorded.
//
// A scripted answer may carry a transport fault (Answer::fault): its status line and headers go
// out as scripted, and then its body goes wrong in one of these ways:
//   ShortBody          Content-Length of the whole body, the first half of it, then the connection closes
//   CloseAfterHeaders  Content-Length of the whole body, none of it, then the connection closes
//   ResetMidBody       Content-Length of the whole body, the first half, then a TCP reset (RST) in
//                      place of an orderly close
//   EndlessBody        chunked: the body, then JSON white space without end, until the client goes
//                      away or stop() (which never waits for it)
//   Gzip               the body gzip-compressed, "Content-Encoding: gzip" and the compressed length
//   GzipBomb           "Content-Encoding: gzip": Answer::inflatedBytes zero bytes, deflated; a
//                      compressed piece is repeated, so the service never holds the inflated bytes
//                      and spends no time compressing them (1 GiB inflated is about 1 MiB sent)
// Answer::chunked sends a body without a fault chunked, without Content-Length, in 64 KiB pieces.
// The first three need a body of at least two bytes; the first four are sent as they are whatever
// the client accepts.
//   Answer bomb{200, ""}; bomb.fault = Fault::GzipBomb; bomb.inflatedBytes = 1 << 30;
//   svc->enqueue(Endpoint::Results, std::move(bomb));
//
//   auto svc = tools::QueryService::start({});               // https://127.0.0.1:<port>
//   (*svc)->enqueue(tools::Endpoint::Status, {200, tools::statusBody("q1", "RUNNING")});
//   Answer echo{500, ""}; echo.bodyFrom = [](const RecordedRequest& r) { return r.header("Authorization"); };
//   httplib::SSLClient c("127.0.0.1", (*svc)->port()); c.load_ca_cert_store(...caPem()...);
// Thread-safe; `Impl::mu` guards the queues, the request log and the query registry.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "tools/query_service/tls_identity.h"

namespace tools {

enum class Endpoint { Submit, Status, Cancel, Results, SyncQuery, Test };

// "submit", "status", "cancel", "results", "sync query", "test".
std::string_view endpointName(Endpoint endpoint);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// How a scripted answer's body goes wrong; see the top of this file.
enum class Fault { None, ShortBody, CloseAfterHeaders, ResetMidBody, EndlessBody, Gzip, GzipBomb };

// "none", "short-body", "close-after-headers", "reset-mid-body", "endless-body", "gzip", "gzip-bomb".
std::string_view faultName(Fault fault);
// The fault of that name; nothing for another text.
std::optional<Fault> parseFault(std::string_view name);

// The text gzip-compressed (RFC 1952), as "Content-Encoding: gzip" sends it.
std::string gzipCompress(std::string_view text);

struct RecordedRequest {
  std::optional<Endpoint> endpoint;  // absent for a path that is no endpoint of the service
  std::string method;
  std::string path;   // exactly as sent, without the query string
  std::string query;  // the raw text after "?", or empty
  HeaderList headers;
  std::string body;
  // "address:port" of the client's end of the connection it came on, which tells connections apart.
  std::string peer;

  // The first value of the header `name` (any letter case), or empty text.
  std::string header(std::string_view name) const;
};

// One scripted answer.
struct Answer {
  Answer() = default;
  Answer(int s, std::string b, HeaderList h = {}, std::chrono::milliseconds d = {})
      : status(s), body(std::move(b)), headers(std::move(h)), delay(d) {}

  int status = 200;
  std::string body;
  HeaderList headers;                  // "Content-Type" defaults to "application/json"
  std::chrono::milliseconds delay{0};  // waited before answering; stop() cuts it short
  // When set, makes the body from the request instead: a service, or a proxy in front of it,
  // that echoes what it received (its credentials included).
  std::function<std::string(const RecordedRequest&)> bodyFrom;
  Fault fault = Fault::None;
  uint64_t inflatedBytes = 0;  // GzipBomb: the body's length once inflated
  // Not empty: only a request of the query with this text takes the answer (its submit, or its
  // status and results requests by the ID the service gave it), so that queries running side by
  // side each meet their own script.
  std::string forQuery;
  bool chunked = false;        // without a fault: sent chunked, without Content-Length
};

struct ServiceOptions {
  std::string address = "127.0.0.1";
  int port = 0;  // 0: any free port
  bool plainHttp = false;
  std::optional<TlsIdentity> identity;  // absent: a new self-signed certificate
  // Host names the self-signed certificate names besides 127.0.0.1 and localhost.
  std::vector<std::string> certificateNames;
  // Not empty: every path must carry this account segment, else 403.
  std::string account;
  // Either not empty: requests need "Authorization: Basic base64(key:secret)", else 401.
  std::string apiKey, apiSecret;
  // Status requests that answer "RUNNING" before a query is "COMPLETE".
  int runningPolls = 0;
  // The instant the sample tables end at, and that now() and ago() count from; absent: start-up time.
  std::optional<std::chrono::system_clock::time_point> now;
  // Every request is recorded and then left unanswered until stop() or setHang(false).
  bool hang = false;
  // Connections stay open for further requests, as the real service's do. Off, every answer says
  // "Connection: close": no idle connection then holds one of the service's workers, or delays
  // stop() for the keep-alive timeout (5 s), so tests with many connections at once and the
  // benchmarks' figures stay as they were.
  bool keepAlive = false;
  // Receives one line per answered request ("POST /api/... 200"), from several server threads at
  // once; never headers or bodies.
  std::function<void(std::string_view line)> accessLog;
};

// Bodies in the service's shapes, for scripted answers.
std::string statusBody(std::string_view queryId, std::string_view state);
std::string failedStatusBody(std::string_view queryId, std::string_view code, std::string_view message,
                             const std::vector<std::string>& args = {});
std::string errorBody(std::string_view code, std::string_view message, const std::vector<std::string>& args = {});

class QueryService {
 public:
  // Binds, starts serving on its own threads, and returns once connections are accepted.
  static common::Result<std::unique_ptr<QueryService>> start(ServiceOptions options);
  ~QueryService();  // stop()
  QueryService(const QueryService&) = delete;
  QueryService& operator=(const QueryService&) = delete;

  // "https://127.0.0.1:<port>" (or "http://…"), without a trailing slash.
  const std::string& url() const;
  int port() const;
  // The server certificate in PEM form, for clients to trust as their CA; empty for plain HTTP.
  const std::string& caPem() const;

  // Adds an answer to the end of `endpoint`'s queue.
  void enqueue(Endpoint endpoint, Answer answer);
  // Every request received so far, in order of arrival.
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(Endpoint endpoint) const;
  // How many connections the requests so far came on.
  size_t connections() const;
  // Turns hang mode on or off; off releases the requests that are waiting.
  void setHang(bool on);
  // Releases waiting requests, stops accepting and joins the server's threads. Idempotent.
  void stop();

  struct Impl;  // public only so the .cc file's helpers can name it

 private:
  explicit QueryService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tools
