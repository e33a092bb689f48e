#include "tools/query_service/service.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <httplib.h>
#include <openssl/crypto.h>

#include "common/json_writer.h"
#include "tools/query_service/kql.h"
#include "tools/query_service/sample_data.h"

namespace tools {
namespace {

constexpr std::string_view kPathPrefix = "/api/storagedataaccess/";
// The connection test's query; a submit with exactly this body counts as Endpoint::Test.
constexpr std::string_view kTestQuery = "events | take 1";
// Old queries are forgotten beyond this many, so a long local run does not grow without bound.
constexpr size_t kMaxQueries = 4096;
// Enough workers for a test's concurrent, delayed or hanging requests; each holds one connection.
constexpr size_t kWorkers = 16;
// With keep-alive each open connection holds a worker while it idles, too.
constexpr size_t kKeepAliveWorkers = 128;
constexpr size_t kMaxRequestBody = 1 << 20;

struct Route {
  Endpoint endpoint;
  std::optional<std::string> account;  // the account segment, when the path has one
  std::string queryId;
};

// Sorts a path into an endpoint. Query IDs are taken as written, so an empty ID (".../query/")
// is a status request for "" and an ID may hold slashes.
std::optional<Route> route(std::string_view path, std::string_view body) {
  if (!path.starts_with(kPathPrefix)) return std::nullopt;
  std::string_view rest = path.substr(kPathPrefix.size());
  Route r{Endpoint::Submit, std::nullopt, {}};
  if (rest.starts_with("v2/")) {
    rest.remove_prefix(3);
  } else {
    const size_t v2 = rest.find("/v2/");
    if (v2 == std::string_view::npos) return std::nullopt;
    r.account = std::string(rest.substr(0, v2));
    rest.remove_prefix(v2 + 4);
  }
  if (rest == "query") {
    r.endpoint = body == kTestQuery ? Endpoint::Test : Endpoint::Submit;
  } else if (rest == "sync/query") {
    r.endpoint = Endpoint::SyncQuery;
  } else if (rest.starts_with("query/")) {
    std::string_view id = rest.substr(6);
    if (id.ends_with("/cancel")) {
      r.endpoint = Endpoint::Cancel;
      id.remove_suffix(7);
    } else if (id.ends_with("/results")) {
      r.endpoint = Endpoint::Results;
      id.remove_suffix(8);
    } else {
      r.endpoint = Endpoint::Status;
    }
    r.queryId = std::string(id);
  } else {
    return std::nullopt;
  }
  return r;
}

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << 16 |
                       static_cast<uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8 |
                       static_cast<unsigned char>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(n >> s) & 63];
  }
  if (i < in.size()) {
    uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << 16;
    if (i + 1 < in.size()) n |= static_cast<uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool sameText(std::string_view a, std::string_view b) {
  // Constant time, so response timing does not tell how much of a guessed credential was right.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The error record's three members, inside an object already begun.
void writeErrorRecord(common::JsonWriter& w, std::string_view code, std::string_view message,
                      const std::vector<std::string>& args) {
  w.key("error_code");
  w.string(code);
  w.key("error_message");
  w.string(message);
  w.key("error_message_args");
  w.beginArray();
  for (const std::string& a : args) w.string(a);
  w.endArray();
}

Answer errorAnswer(int status, std::string_view code, std::string_view message, const std::vector<std::string>& args = {}) {
  return Answer{status, errorBody(code, message, args)};
}
Answer errorAnswer(const ServiceError& e) { return errorAnswer(e.status, e.code, e.message, e.args); }

std::string_view expectedMethod(Endpoint e) { return e == Endpoint::Status ? "GET" : "POST"; }

constexpr std::array<std::pair<Fault, std::string_view>, 7> kFaultNames = {{
    {Fault::None, "none"},
    {Fault::ShortBody, "short-body"},
    {Fault::CloseAfterHeaders, "close-after-headers"},
    {Fault::ResetMidBody, "reset-mid-body"},
    {Fault::EndlessBody, "endless-body"},
    {Fault::Gzip, "gzip"},
    {Fault::GzipBomb, "gzip-bomb"},
}};

// Deflates `in` on `z` with `flush` and appends what comes out.
void deflateInto(z_stream& z, std::string_view in, int flush, std::string& out) {
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::array<char, 16384> buf;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf.data());
    z.avail_out = static_cast<uInt>(buf.size());
    deflate(&z, flush);
    out.append(buf.data(), buf.size() - z.avail_out);
  } while (z.avail_out == 0);
}

// A raw deflate stream of `n` zero bytes ending in a full flush: on a byte boundary, with no
// reference to anything before it, so copies of it can follow one another in one stream.
std::string deflatedZeros(size_t n) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  const std::string zeros(n, '\0');
  std::string out;
  deflateInto(z, zeros, Z_FULL_FLUSH, out);
  deflateEnd(&z);
  return out;
}

void appendLittleEndian32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// A gzip member of `inflated` zero bytes, produced piece by piece: the header, a deflated block of
// kPiece zeros repeated, the deflated rest, a final empty block, and the trailer.
class ZeroBomb {
 public:
  static constexpr size_t kPiece = size_t{1} << 20;

  explicit ZeroBomb(uint64_t inflated)
      : piece_(deflatedZeros(kPiece)), rest_(deflatedZeros(static_cast<size_t>(inflated % kPiece))),
        pieces_(inflated / kPiece) {
    const std::string zeros(kPiece, '\0');
    const uLong pieceCrc = crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), kPiece);
    uLong crc = 0;
    for (uint64_t i = 0; i < pieces_; ++i) crc = crc32_combine(crc, pieceCrc, kPiece);
    const size_t restBytes = static_cast<size_t>(inflated % kPiece);
    crc = crc32_combine(crc, crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(restBytes)), restBytes);
    head_ = std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
    tail_ = std::string("\x03\x00", 2);  // an empty final block with fixed codes
    appendLittleEndian32(tail_, static_cast<uint32_t>(crc));
    appendLittleEndian32(tail_, static_cast<uint32_t>(inflated & 0xffffffffu));
  }

  uint64_t size() const { return head_.size() + pieces_ * piece_.size() + rest_.size() + tail_.size(); }

  // The next part of the member; empty once all of it has been given.
  std::string_view next() {
    if (step_ == 0) {
      step_ = 1;
      return head_;
    }
    if (step_ == 1 && given_ < pieces_) {
      ++given_;
      return piece_;
    }
    if (step_ == 1) {
      step_ = 2;
      if (!rest_.empty()) return rest_;
    }
    if (step_ == 2) {
      step_ = 3;
      return tail_;
    }
    return {};
  }

 private:
  std::string piece_, rest_, head_, tail_;
  uint64_t pieces_;
  uint64_t given_ = 0;
  int step_ = 0;
};

// The socket of the connection a request came on: the one whose local and peer addresses are the
// request's. -1 when none is found.
int connectionSocket(const std::string& remoteAddr, int remotePort, int localPort) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0') continue;
    struct stat st{};
    if (::fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t localLen = sizeof(local), peerLen = sizeof(peer);
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &localLen) != 0 ||
        ::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0)
      continue;
    auto portOf = [](const sockaddr_storage& a) {
      if (a.ss_family == AF_INET) return static_cast<int>(ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port));
      if (a.ss_family == AF_INET6) return static_cast<int>(ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port));
      return -1;
    };
    char text[INET6_ADDRSTRLEN] = {};
    const void* addr = peer.ss_family == AF_INET6 ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr)
                                                  : static_cast<const void*>(&reinterpret_cast<const sockaddr_in&>(peer).sin_addr);
    if (portOf(local) == localPort && portOf(peer) == remotePort &&
        ::inet_ntop(peer.ss_family, addr, text, sizeof(text)) != nullptr && remoteAddr == text) {
      found = static_cast<int>(fd);
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// Gives the listening socket on `localPort` a deep accept queue. cpp-httplib listens with a
// backlog of 5, so a burst of connections (a plugin cancelling thirty queries at once) lost SYNs
// and waited a second for their retransmission; listen() again only changes the backlog.
void deepenListenBacklog(int localPort) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0') continue;
    int listening = 0;
    socklen_t len = sizeof(listening);
    if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) continue;
    sockaddr_storage local{};
    socklen_t localLen = sizeof(local);
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &localLen) != 0) continue;
    const int port = local.ss_family == AF_INET    ? ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port)
                     : local.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6&>(local).sin6_port)
                                                   : -1;
    if (port == localPort) ::listen(static_cast<int>(fd), 1024);
  }
  ::closedir(dir);
}

// Bytes written to the socket that its peer has not acknowledged yet; 0 when that is unknown.
int unacknowledgedBytes(int fd) {
  int pending = 0;
  return ::ioctl(fd, SIOCOUTQ, &pending) == 0 ? pending : 0;
}

// Drops the connection with a TCP reset while its socket stays open for the server to close:
// disconnecting a connected TCP socket makes the kernel send RST.
void resetConnection(int fd) {
  sockaddr unspecified{};
  unspecified.sa_family = AF_UNSPEC;
  ::connect(fd, &unspecified, sizeof(unspecified));
}

}  // namespace

std::string_view faultName(Fault fault) {
  for (const auto& [f, name] : kFaultNames)
    if (f == fault) return name;
  return "unknown";
}

std::optional<Fault> parseFault(std::string_view name) {
  for (const auto& [f, n] : kFaultNames)
    if (n == name) return f;
  return std::nullopt;
}

std::string gzipCompress(std::string_view text) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out;
  deflateInto(z, text, Z_FINISH, out);
  deflateEnd(&z);
  return out;
}

std::string_view endpointName(Endpoint endpoint) {
  switch (endpoint) {
    case Endpoint::Submit: return "submit";
    case Endpoint::Status: return "status";
    case Endpoint::Cancel: return "cancel";
    case Endpoint::Results: return "results";
    case Endpoint::SyncQuery: return "sync query";
    case Endpoint::Test: return "test";
  }
  return "unknown";
}

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalsIgnoreCase(k, name)) return v;
  }
  return {};
}

std::string statusBody(std::string_view queryId, std::string_view state) {
  common::JsonWriter w;
  w.beginObject();
  w.key("queryId");
  w.string(queryId);
  w.key("state");
  w.string(state);
  w.endObject();
  return w.take();
}

std::string failedStatusBody(std::string_view queryId, std::string_view code, std::string_view message,
                             const std::vector<std::string>& args) {
  common::JsonWriter w;
  w.beginObject();
  w.key("queryId");
  w.string(queryId);
  w.key("state");
  w.string("ERROR");
  writeErrorRecord(w, code, message, args);
  w.endObject();
  return w.take();
}

std::string errorBody(std::string_view code, std::string_view message, const std::vector<std::string>& args) {
  common::JsonWriter w;
  w.beginObject();
  writeErrorRecord(w, code, message, args);
  w.endObject();
  return w.take();
}

struct QueryService::Impl {
  struct Query {
    QueryPlan plan;
    int runningPollsLeft;
    std::string text;
    bool cancelled = false;
  };

  ServiceOptions options;
  std::chrono::system_clock::time_point now;
  std::string url, caPem, expectedAuthorization;
  int port = 0;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  std::atomic<bool> listenReturned{false};
  // Set with `stopping`; read without the lock by bodies still being sent.
  std::atomic<bool> stopped{false};
  std::once_flag stopOnce;

  std::once_flag tablesOnce;
  std::unique_ptr<const SampleTables> tables;  // made on the first built-in query; then read-only

  mutable std::mutex mu;
  std::condition_variable wake;  // signalled on stop and when hang mode ends
  bool stopping = false;
  bool hang = false;
  std::map<Endpoint, std::deque<Answer>> queues;
  std::vector<RecordedRequest> log;
  std::map<std::string, Query> queries;
  std::deque<std::string> queryOrder;  // oldest first, for forgetting
  std::mt19937_64 ids{std::random_device{}()};

  const SampleTables& sampleTables() {
    std::call_once(tablesOnce, [&] { tables = std::make_unique<const SampleTables>(makeSampleTables(now)); });
    return *tables;
  }

  // Waits up to `delay`, or until stop; returns false when stopping.
  bool pause(std::chrono::milliseconds delay) {
    std::unique_lock lock(mu);
    return !wake.wait_for(lock, delay, [&] { return stopping; });
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.method = req.method;
    const size_t q = req.target.find('?');
    rec.path = req.target.substr(0, q);
    if (q != std::string::npos) rec.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) rec.headers.emplace_back(k, v);
    rec.body = req.body;
    rec.peer = req.remote_addr + ":" + std::to_string(req.remote_port);
    const std::optional<Route> r = route(rec.path, rec.body);
    if (r) rec.endpoint = r->endpoint;

    std::optional<Answer> scripted;
    {
      std::unique_lock lock(mu);
      log.push_back(rec);
      if (hang) {
        wake.wait(lock, [&] { return stopping || !hang; });
        if (stopping) {
          res.status = 503;
          return;
        }
      }
      if (r) scripted = takeScripted(r->endpoint, queryTextOf(*r, rec.body));
    }
    Answer answer;
    if (scripted) {
      if (!pause(scripted->delay)) {
        res.status = 503;
        return;
      }
      answer = std::move(*scripted);
      if (answer.bodyFrom) answer.body = answer.bodyFrom(rec);
    } else {
      answer = builtIn(rec, r);
    }
    write(answer, req, res);
    if (options.accessLog) options.accessLog(rec.method + " " + withoutAccount(rec.path) + " " + std::to_string(answer.status));
  }

  // The path as the access log shows it: the account segment, which identifies the customer as
  // much as a credential does, written as "***".
  std::string withoutAccount(std::string_view path) const {
    std::string out(path);
    if (options.account.empty()) return out;
    const std::string segment = "/" + options.account + "/";
    for (size_t at = out.find(segment); at != std::string::npos; at = out.find(segment, at + 5))
      out.replace(at + 1, options.account.size(), "***");
    return out;
  }

  // Under mu. The text of the query a request is about: its body for a submit, else the text
  // of the query its ID names (empty when none).
  std::string queryTextOf(const Route& r, const std::string& body) const {
    if (r.endpoint == Endpoint::Submit || r.endpoint == Endpoint::Test || r.endpoint == Endpoint::SyncQuery) return body;
    auto it = queries.find(r.queryId);
    return it == queries.end() ? std::string() : it->second.text;
  }

  // Under mu. The first queued answer for the endpoint that is for any query or for this one.
  std::optional<Answer> takeScripted(Endpoint e, const std::string& queryText) {
    for (Endpoint k : {e, Endpoint::Submit}) {
      auto it = queues.find(k);
      if (it != queues.end()) {
        auto& queue = it->second;
        for (auto a = queue.begin(); a != queue.end(); ++a) {
          if (!a->forQuery.empty() && a->forQuery != queryText) continue;
          Answer taken = std::move(*a);
          queue.erase(a);
          return taken;
        }
      }
      if (e != Endpoint::Test) break;
    }
    return std::nullopt;
  }

  void write(const Answer& a, const httplib::Request& req, httplib::Response& res) {
    res.status = a.status;
    std::string contentType = "application/json";
    for (const auto& [k, v] : a.headers) {
      if (equalsIgnoreCase(k, "Content-Type")) {
        contentType = v;
      } else {
        res.set_header(k, v);
      }
    }
    if (a.fault == Fault::None && a.chunked) {
      auto body = std::make_shared<const std::string>(a.body);
      res.set_chunked_content_provider(contentType, [body](size_t offset, httplib::DataSink& sink) {
        if (offset >= body->size()) {
          sink.done();
          return true;
        }
        return sink.write(body->data() + offset, std::min<size_t>(body->size() - offset, 64 * 1024));
      });
    } else if (a.fault == Fault::None) {
      res.set_content(a.body, contentType);
    } else {
      writeFault(a, req, res, contentType);
    }
  }

  // Bodies given by content providers, which the server sends as they are: it compresses only
  // whole bodies, and chunked ones of a type it deems compressible.
  void writeFault(const Answer& a, const httplib::Request& req, httplib::Response& res, const std::string& contentType) {
    auto body = std::make_shared<const std::string>(a.body);
    const size_t half = body->size() / 2;
    switch (a.fault) {
      case Fault::None: break;
      case Fault::ShortBody:
      case Fault::CloseAfterHeaders:
      case Fault::ResetMidBody: {
        const Fault fault = a.fault;
        const std::string remoteAddr = req.remote_addr;
        const int remotePort = req.remote_port, localPort = req.local_port;
        res.set_content_provider(body->size(), contentType, [=, this](size_t, size_t, httplib::DataSink& sink) {
          const int fd = fault == Fault::ResetMidBody ? connectionSocket(remoteAddr, remotePort, localPort) : -1;
          if (fd >= 0) {
            // Sent at once, not held back to join a later segment that the reset would discard.
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
          }
          if (fault != Fault::CloseAfterHeaders) sink.write(body->data(), half);
          if (fd >= 0) {
            // The reset throws away whatever the peer has not yet acknowledged; wait (briefly)
            // until the half body is across, so the client sees the data and then the reset.
            for (int i = 0; i < 200 && !stopped && unacknowledgedBytes(fd) > 0; ++i)
              std::this_thread::sleep_for(std::chrono::milliseconds(5));
            resetConnection(fd);
          }
          return false;  // the server closes the connection without sending the rest
        });
        break;
      }
      case Fault::EndlessBody: {
        // A type the server does not compress on its own, so the body arrives as sent.
        const std::string type = contentType == "application/json" ? "application/json; charset=utf-8" : contentType;
        res.set_chunked_content_provider(type, [this, body](size_t offset, httplib::DataSink& sink) {
          static const std::string kBlank(64 * 1024, ' ');
          if (stopped) return false;
          if (offset == 0 && !body->empty()) return sink.write(body->data(), body->size());
          return sink.write(kBlank.data(), kBlank.size());
        });
        break;
      }
      case Fault::Gzip: {
        auto packed = std::make_shared<const std::string>(gzipCompress(*body));
        res.set_header("Content-Encoding", "gzip");
        res.set_content_provider(packed->size(), contentType, [packed](size_t offset, size_t length, httplib::DataSink& sink) {
          return sink.write(packed->data() + offset, std::min<size_t>(length, 64 * 1024));
        });
        break;
      }
      case Fault::GzipBomb: {
        auto bomb = std::make_shared<ZeroBomb>(a.inflatedBytes);
        res.set_header("Content-Encoding", "gzip");
        res.set_content_provider(static_cast<size_t>(bomb->size()), contentType,
                                 [this, bomb](size_t, size_t, httplib::DataSink& sink) {
                                   if (stopped) return false;
                                   const std::string_view part = bomb->next();
                                   return !part.empty() && sink.write(part.data(), part.size());
                                 });
        break;
      }
    }
  }

  Answer builtIn(const RecordedRequest& rec, const std::optional<Route>& r) {
    if (!expectedAuthorization.empty() && !sameText(rec.header("Authorization"), expectedAuthorization)) {
      Answer a = errorAnswer(401, "UNAUTHORIZED", "missing or invalid API key and secret");
      a.headers.emplace_back("WWW-Authenticate", "Basic realm=\"query service\"");
      return a;
    }
    // Neither the path nor the account is echoed: the account is a secure setting of the data
    // source, and error records end up in what users see.
    if (!r) return errorAnswer(404, "NOT_FOUND", "no such endpoint");
    if (!options.account.empty() && r->account != options.account) {
      return errorAnswer(403, "FORBIDDEN", "the account is not accessible with these credentials");
    }
    if (rec.method != expectedMethod(r->endpoint)) {
      return errorAnswer(405, "METHOD_NOT_ALLOWED", "method not allowed", {rec.method});
    }
    switch (r->endpoint) {
      case Endpoint::Submit:
      case Endpoint::Test: return submit(rec.body);
      case Endpoint::Status:
      case Endpoint::Cancel:
      case Endpoint::Results: return onQuery(r->endpoint, r->queryId);
      case Endpoint::SyncQuery: return sync(rec.body);
    }
    return errorAnswer(404, "NOT_FOUND", "no such endpoint");
  }

  Answer submit(const std::string& text) {
    auto plan = compileQuery(text, now);
    if (!plan) return errorAnswer(plan.error());
    std::lock_guard lock(mu);
    std::string id;
    do {
      static constexpr char kHex[] = "0123456789abcdef";
      const uint64_t n = ids();
      id = "q";
      for (int s = 60; s >= 0; s -= 4) id += kHex[(n >> s) & 0xF];
    } while (queries.contains(id));
    queries.emplace(id, Query{std::move(*plan), std::max(0, options.runningPolls), text});
    queryOrder.push_back(id);
    if (queryOrder.size() > kMaxQueries) {
      queries.erase(queryOrder.front());
      queryOrder.pop_front();
    }
    return Answer{200, statusBody(id, "RUNNING")};
  }

  // Status, cancel and results of a submitted query.
  Answer onQuery(Endpoint e, const std::string& id) {
    const std::vector<std::string> shownId{id.substr(0, 200)};
    QueryPlan plan;
    {
      std::lock_guard lock(mu);
      auto it = queries.find(id);
      if (it == queries.end()) return errorAnswer(404, "QUERY_NOT_FOUND", "query not found", shownId);
      Query& query = it->second;
      const bool running = !query.cancelled && query.runningPollsLeft > 0;
      if (e == Endpoint::Status) {
        if (running) --query.runningPollsLeft;
        return Answer{200, statusBody(id, query.cancelled ? "CANCELLED" : running ? "RUNNING" : "COMPLETE")};
      }
      if (e == Endpoint::Cancel) {
        if (running) query.cancelled = true;  // a finished query stays finished
        return Answer{200, statusBody(id, query.cancelled ? "CANCELLED" : "COMPLETE")};
      }
      if (query.cancelled) return errorAnswer(409, "QUERY_CANCELLED", "the query was cancelled", shownId);
      if (running) return errorAnswer(409, "QUERY_NOT_COMPLETE", "the query is still running", shownId);
      plan = query.plan;
    }
    return Answer{200, runQuery(plan, sampleTables())};  // outside the lock: it may be large
  }

  Answer sync(const std::string& text) {
    auto plan = compileQuery(text, now);
    if (!plan) return errorAnswer(plan.error());
    return Answer{200, runQuery(*plan, sampleTables())};
  }
};

QueryService::QueryService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

QueryService::~QueryService() { stop(); }

common::Result<std::unique_ptr<QueryService>> QueryService::start(ServiceOptions options) {
  auto impl = std::make_unique<Impl>();
  Impl& s = *impl;
  s.now = options.now.value_or(std::chrono::system_clock::now());
  s.hang = options.hang;
  if (!options.apiKey.empty() || !options.apiSecret.empty()) {
    s.expectedAuthorization = "Basic " + base64(options.apiKey + ":" + options.apiSecret);
  }
  if (options.plainHttp) {
    s.server = std::make_unique<httplib::Server>();
  } else {
    if (!options.identity) {
      auto made = makeSelfSignedIdentity(options.certificateNames);
      if (!made) return std::unexpected(std::move(made.error()));
      options.identity = std::move(*made);
    }
    auto parsed = parseIdentity(*options.identity);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    // The server context takes its own references to the certificate and key.
    s.server = std::make_unique<httplib::SSLServer>(parsed->cert.get(), parsed->key.get());
    s.caPem = options.identity->certPem;
  }
  if (!s.server->is_valid()) return common::fail("cannot set up the " + std::string(options.plainHttp ? "HTTP" : "TLS") + " server");
  s.options = std::move(options);

  httplib::Server& svr = *s.server;
  const size_t workers = s.options.keepAlive ? kKeepAliveWorkers : kWorkers;
  svr.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
  // Without keep-alive, one request per connection: see ServiceOptions::keepAlive.
  svr.set_keep_alive_max_count(s.options.keepAlive ? 1'000'000 : 1);
  // An answer's headers and body go out in two writes: on a connection past its first exchanges
  // the second would wait for the client's delayed acknowledgement (40 ms) behind Nagle's rule.
  if (s.options.keepAlive) svr.set_tcp_nodelay(true);
  svr.set_payload_max_length(kMaxRequestBody);
  auto handler = [&s](const httplib::Request& req, httplib::Response& res) { s.handle(req, res); };
  svr.Get(".*", handler).Post(".*", handler).Put(".*", handler).Delete(".*", handler).Patch(".*", handler).Options(".*", handler);

  const std::string& address = s.options.address;
  if (s.options.port == 0) {
    s.port = svr.bind_to_any_port(address);
  } else if (svr.bind_to_port(address, s.options.port)) {
    s.port = s.options.port;
  } else {
    s.port = -1;
  }
  if (s.port <= 0) {
    return common::fail("cannot listen on " + address + ":" + std::to_string(s.options.port));
  }
  deepenListenBacklog(s.port);
  const std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
  s.url = (s.options.plainHttp ? "http://" : "https://") + host + ":" + std::to_string(s.port);
  s.thread = std::thread([&s] {
    s.server->listen_after_bind();
    s.listenReturned = true;
  });
  // stop() only takes effect once the server runs, so wait for it here, briefly and boundedly.
  for (int i = 0; i < 5000 && !svr.is_running() && !s.listenReturned; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::unique_ptr<QueryService> service(new QueryService(std::move(impl)));
  if (!service->impl_->server->is_running()) {
    return common::fail("the server on " + service->impl_->url + " did not start");
  }
  return service;
}

const std::string& QueryService::url() const { return impl_->url; }
int QueryService::port() const { return impl_->port; }
const std::string& QueryService::caPem() const { return impl_->caPem; }

void QueryService::enqueue(Endpoint endpoint, Answer answer) {
  std::lock_guard lock(impl_->mu);
  impl_->queues[endpoint].push_back(std::move(answer));
}

std::vector<RecordedRequest> QueryService::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

std::vector<RecordedRequest> QueryService::requests(Endpoint endpoint) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const RecordedRequest& r : impl_->log) {
    if (r.endpoint == endpoint) out.push_back(r);
  }
  return out;
}

size_t QueryService::connections() const {
  std::lock_guard lock(impl_->mu);
  std::set<std::string_view> peers;
  for (const RecordedRequest& r : impl_->log) peers.insert(r.peer);
  return peers.size();
}

void QueryService::setHang(bool on) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->hang = on;
  }
  impl_->wake.notify_all();
}

void QueryService::stop() {
  Impl& s = *impl_;
  std::call_once(s.stopOnce, [&s] {
    {
      std::lock_guard lock(s.mu);
      s.stopping = true;
      s.stopped = true;
    }
    s.wake.notify_all();
    s.server->stop();
    if (s.thread.joinable()) s.thread.join();
  });
}

}  // namespace tools
