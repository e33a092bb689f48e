/*
 * Runs Redis commands over a pool of connections, with hiredis used only to format requests and
 * parse replies. A command takes an idle connection or opens one, sends its request, and feeds
 * received bytes to the parser until one whole reply is there. With TLS, OpenSSL works on memory
 * buffers and the connection moves the encrypted bytes to and from the socket itself, so plain and
 * encrypted traffic share the same send, receive and wait code. A Deadline is handed down through
 * all these layers. The pool is the state that threads share, and its mutex is not held during
 * network traffic.
 */
#include "sdk/redis/redis_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace sdk::redis {
namespace {

using Clock = std::chrono::steady_clock;

struct SslCtxFree {
  void operator()(SSL_CTX* p) const noexcept { SSL_CTX_free(p); }
};
struct SslFree {
  void operator()(SSL* p) const noexcept { SSL_free(p); }
};
struct ReaderFree {
  void operator()(redisReader* p) const noexcept { redisReaderFree(p); }
};
struct ReplyFree {
  void operator()(redisReply* p) const noexcept { freeReplyObject(p); }
};

// Reports the oldest queued error and empties the rest of the thread's queue, because
// SSL_get_error also looks at that queue and a leftover entry could distort a later call.
std::string sslErrorText() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "TLS failure";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

std::string errnoText(int code) { return std::strerror(code); }

// Copies the reply tree recursively, so the result stays valid after the hiredis reply is freed.
Reply fromHiredis(const redisReply& r) {
  Reply out;
  switch (r.type) {
    case REDIS_REPLY_STATUS:
      out.kind = Reply::Kind::Status;
      // The length is passed explicitly because Redis strings are binary and may contain zero
      // bytes.
      out.text.assign(r.str, r.len);
      break;
    case REDIS_REPLY_STRING:
      out.kind = Reply::Kind::String;
      out.text.assign(r.str, r.len);
      break;
    case REDIS_REPLY_INTEGER:
      out.kind = Reply::Kind::Integer;
      out.integer = r.integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.kind = Reply::Kind::Array;
      out.elements.reserve(r.elements);
      for (size_t i = 0; i < r.elements; ++i) out.elements.push_back(fromHiredis(*r.element[i]));
      break;
    // Whatever has no case above becomes Nil, an error nested inside an array included. A
    // top-level error does not get here, since exchange handles it first.
    default:
      out.kind = Reply::Kind::Nil;
  }
  return out;
}

// How long an exchange may wait: `idle` for each step (a connect, some bytes sent or received),
// so that a large value on a slower link still gets through, and `hard` for all of it.
struct Deadline {
  std::chrono::milliseconds idle;
  Clock::time_point hard;
};

// Waits until `fd` is ready for `events` or the deadline passes.
common::Result<void> waitFor(int fd, short events, const Deadline& deadline) {
  // The earlier limit wins. With idle 300 ms and hard 1000 ms after the start, a wait that begins
  // at 800 ms ends at 1000 ms, not at 1100 ms.
  const Clock::time_point until = std::min(Clock::now() + deadline.idle, deadline.hard);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    // The count is cut to whole milliseconds, so less than 1 ms left is a timeout. This also keeps
    // a negative value, which would mean an endless wait, away from poll.
    if (left <= 0) return common::fail("redis: timed out");
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    // An error or hang-up on the socket also counts as ready; the caller's next socket call then
    // reports what happened.
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return common::fail("redis: poll: " + errnoText(errno));
  }
}

}  // namespace

// One context serves all connections of a client, and each connection makes its own SSL object
// from it.
struct RedisClient::Tls {
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx;
};

// Owns one socket together with its parser and, after startTls, its TLS session. startTls has to
// come before the first exchange, because a set ssl_ is what switches sendPlain and receivePlain
// to encryption.
class RedisClient::Connection {
 public:
  Connection(int fd, size_t maxReplyBytes) : fd_(fd), maxReplyBytes_(maxReplyBytes), reader_(redisReaderCreate()) {}
  // Only the descriptor needs closing by hand. Freeing ssl_ afterwards does not touch the socket,
  // as its BIOs are plain memory.
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Handshakes TLS over the connected socket and checks the server's certificate.
  common::Result<void> startTls(SSL_CTX* ctx, const std::string& host, const Deadline& deadline) {
    ssl_.reset(SSL_new(ctx));
    if (!ssl_) return common::fail("redis: TLS: " + sslErrorText());
    // Memory BIOs: every byte goes through our own poll-bounded send and recv (and send's
    // MSG_NOSIGNAL, so a peer that went away raises no SIGPIPE).
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    if (!rbio_ || !wbio_) return common::fail("redis: TLS: out of memory");
    SSL_set_bio(ssl_.get(), rbio_, wbio_);
    in6_addr ip6;
    in_addr ip4;
    // An IP address must match an address entry in the certificate, while a name is matched as a
    // host name and is also sent as SNI, which does not allow IP literals.
    const bool isIp = inet_pton(AF_INET, host.c_str(), &ip4) == 1 || inet_pton(AF_INET6, host.c_str(), &ip6) == 1;
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_.get());
    if (isIp) {
      if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) return common::fail("redis: TLS: bad IP address");
    } else {
      SSL_set_tlsext_host_name(ssl_.get(), host.c_str());
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (SSL_set1_host(ssl_.get(), host.c_str()) != 1) return common::fail("redis: TLS: bad host name");
    }
    SSL_set_connect_state(ssl_.get());
    for (;;) {
      const int r = SSL_do_handshake(ssl_.get());
      // Flushes before looking at the result: a handshake step can leave output in wbio_ whether
      // it finished, failed or wants more input. Without this the server would wait for our last
      // message, or miss the alert.
      if (auto sent = flushTls(deadline); !sent) return sent;
      if (r == 1) break;
      const int err = SSL_get_error(ssl_.get(), r);
      // Writes to a memory BIO do not block, so wanting input is the one state from which the
      // handshake can go on.
      if (err != SSL_ERROR_WANT_READ) {
        // The verification result is checked first because it names the actual cause, such as an
        // expired certificate.
        const long verify = SSL_get_verify_result(ssl_.get());
        if (verify != X509_V_OK)
          return common::fail(std::string("redis: TLS: server certificate not trusted: ") +
                              X509_verify_cert_error_string(verify));
        return common::fail("redis: TLS handshake: " + sslErrorText());
      }
      if (auto got = receiveTls(deadline); !got) return got;
    }
    return {};
  }

  // False until an exchange failed other than by an error reply: the stream may then be out of
  // step, so the connection is not used again.
  bool broken() const { return broken_; }

  common::Result<Reply> exchange(const std::string& request, const Deadline& deadline) {
    // Set in advance, so that every early return below leaves the connection marked unusable. Only
    // a completely parsed reply clears it.
    broken_ = true;
    if (auto sent = sendPlain(request, deadline); !sent) return std::unexpected(std::move(sent.error()));
    size_t received = 0;
    char buffer[16384];
    for (;;) {
      void* raw = nullptr;
      // Yields a null reply while the data is incomplete, which is the case on the first pass, so
      // the loop then goes on to read.
      if (redisReaderGetReply(reader_.get(), &raw) != REDIS_OK)
        return common::fail(std::string("redis: bad reply: ") + reader_->errstr);
      if (raw != nullptr) {
        std::unique_ptr<redisReply, ReplyFree> reply(static_cast<redisReply*>(raw));
        broken_ = false;
        // An error reply fails the command but leaves the stream in step, so broken_ is already
        // false and the connection can be reused.
        if (reply->type == REDIS_REPLY_ERROR) return common::fail("redis: " + std::string(reply->str, reply->len));
        return fromHiredis(*reply);
      }
      auto n = receivePlain(buffer, sizeof buffer, deadline);
      if (!n) return std::unexpected(std::move(n.error()));
      received += *n;
      // Counts the bytes of this exchange, protocol framing included, and stops before the parser
      // gets the excess. The default limit is 80 << 20, or 83,886,080 bytes.
      if (received > maxReplyBytes_) return common::fail("redis: reply too large");
      if (redisReaderFeed(reader_.get(), buffer, *n) != REDIS_OK) return common::fail("redis: bad reply");
    }
  }

 private:
  // Tries to send first and waits only when the socket's buffer is full. Each wait gets a fresh
  // idle period, so a slow transfer continues as long as it progresses and the hard limit is not
  // reached.
  common::Result<void> sendAll(const char* data, size_t size, const Deadline& deadline) {
    while (size > 0) {
      const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        data += n;
        size -= static_cast<size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (auto ready = waitFor(fd_, POLLOUT, deadline); !ready) return ready;
      } else if (n < 0 && errno != EINTR) {
        return common::fail("redis: send: " + errnoText(errno));
      }
    }
    return {};
  }

  // Returns as soon as some bytes are there; it does not try to fill the buffer.
  common::Result<size_t> receiveSome(char* buffer, size_t size, const Deadline& deadline) {
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, size, MSG_DONTWAIT);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return common::fail("redis: connection closed by the server");
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (auto ready = waitFor(fd_, POLLIN, deadline); !ready) return std::unexpected(std::move(ready.error()));
      } else if (errno != EINTR) {
        return common::fail("redis: recv: " + errnoText(errno));
      }
    }
  }

  // Empties wbio_ onto the socket in pieces of up to 16384 bytes. BIO_read gives no positive count
  // once the BIO is empty, which ends the loop.
  common::Result<void> flushTls(const Deadline& deadline) {
    char buffer[16384];
    for (int n; (n = BIO_read(wbio_, buffer, sizeof buffer)) > 0;)
      if (auto sent = sendAll(buffer, static_cast<size_t>(n), deadline); !sent) return sent;
    return {};
  }

  // Moves one chunk of encrypted bytes into rbio_. It need not hold a whole TLS record, since
  // OpenSSL asks for more input when one is incomplete.
  common::Result<void> receiveTls(const Deadline& deadline) {
    char buffer[16384];
    auto n = receiveSome(buffer, sizeof buffer, deadline);
    if (!n) return std::unexpected(std::move(n.error()));
    if (BIO_write(rbio_, buffer, static_cast<int>(*n)) != static_cast<int>(*n))
      return common::fail("redis: TLS: out of memory");
    return {};
  }

  common::Result<void> sendPlain(const std::string& data, const Deadline& deadline) {
    if (!ssl_) return sendAll(data.data(), data.size(), deadline);
    // The memory BIO grows as needed, so the whole request is encrypted in one call before its
    // first byte is sent.
    if (SSL_write(ssl_.get(), data.data(), static_cast<int>(data.size())) != static_cast<int>(data.size()))
      return common::fail("redis: TLS write: " + sslErrorText());
    return flushTls(deadline);
  }

  // Gives decrypted bytes. Data OpenSSL already holds is returned without touching the socket, so
  // waiting starts only when it asks for input.
  common::Result<size_t> receivePlain(char* buffer, size_t size, const Deadline& deadline) {
    if (!ssl_) return receiveSome(buffer, size, deadline);
    for (;;) {
      const int n = SSL_read(ssl_.get(), buffer, static_cast<int>(size));
      if (n > 0) return static_cast<size_t>(n);
      const int err = SSL_get_error(ssl_.get(), n);
      if (err == SSL_ERROR_ZERO_RETURN) return common::fail("redis: connection closed by the server");
      if (err != SSL_ERROR_WANT_READ) return common::fail("redis: TLS read: " + sslErrorText());
      // Reading can itself produce output, such as the answer to a key update, which must go out
      // before waiting for the server.
      if (auto sent = flushTls(deadline); !sent) return std::unexpected(std::move(sent.error()));
      if (auto got = receiveTls(deadline); !got) return std::unexpected(std::move(got.error()));
    }
  }

  int fd_;
  bool broken_ = false;
  size_t maxReplyBytes_;
  std::unique_ptr<redisReader, ReaderFree> reader_;
  std::unique_ptr<SSL, SslFree> ssl_;
  BIO* rbio_ = nullptr;  // owned by ssl_
  BIO* wbio_ = nullptr;  // owned by ssl_
};

namespace {

// Returns the command in wire form, or an empty string on failure, which no valid command
// produces. Lengths travel with the arguments, so values may hold spaces or zero bytes: {"SELECT",
// "2"} becomes *2\r\n$6\r\nSELECT\r\n$1\r\n2\r\n.
std::string formatCommand(std::initializer_list<std::string_view> args) {
  std::vector<const char*> argv;
  std::vector<size_t> lengths;
  argv.reserve(args.size());
  lengths.reserve(args.size());
  for (std::string_view a : args) {
    argv.push_back(a.data());
    lengths.push_back(a.size());
  }
  char* raw = nullptr;
  const int n = redisFormatCommandArgv(&raw, static_cast<int>(argv.size()), argv.data(), lengths.data());
  if (n < 0 || raw == nullptr) return {};
  std::string out(raw, static_cast<size_t>(n));
  redisFreeCommand(raw);
  return out;
}

// A non-blocking socket connected to one of the host's addresses before the deadline.
common::Result<int> connectSocket(const RedisUrl& url, const Deadline& deadline) {
  addrinfo hints{};
  // The family stays unspecified, so both IPv4 and IPv6 addresses are tried.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(url.port);
  if (const int rc = ::getaddrinfo(url.host.c_str(), port.c_str(), &hints, &found); rc != 0)
    return common::fail("redis: resolve " + url.host + ": " + gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
  std::string last = "no address";
  // Addresses are tried in the resolver's order. A refused one leads to the next, but a failed
  // wait ends the whole attempt, and the final message carries the last address's error.
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = errnoText(errno);
      continue;
    }
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) return fd;
    if (errno == EINPROGRESS) {
      if (auto ready = waitFor(fd, POLLOUT, deadline); !ready) {
        ::close(fd);
        return common::fail("redis: connect to " + url.host + ":" + port + ": timed out");
      }
      // Being writable only means that the attempt has ended; SO_ERROR tells whether it succeeded.
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error == 0) return fd;
      last = errnoText(error);
    } else {
      last = errnoText(errno);
    }
    ::close(fd);
  }
  return common::fail("redis: connect to " + url.host + ":" + port + ": " + last);
}

}  // namespace

RedisClient::RedisClient(RedisOptions options, std::unique_ptr<Tls> tls)
    : options_(std::move(options)), tls_(std::move(tls)) {}

// Defined here because Tls and Connection are incomplete types in the header, and destroying the
// unique_ptr members needs their full definitions.
RedisClient::~RedisClient() = default;

common::Result<std::unique_ptr<RedisClient>> RedisClient::create(RedisOptions options) {
  if (options.url.host.empty()) return common::fail("redis: no host");
  std::unique_ptr<Tls> tls;
  if (options.url.tls) {
    tls = std::make_unique<Tls>();
    tls->ctx.reset(SSL_CTX_new(TLS_client_method()));
    if (!tls->ctx) return common::fail("redis: TLS: " + sslErrorText());
    SSL_CTX_set_min_proto_version(tls->ctx.get(), TLS1_2_VERSION);
    // Makes the handshake fail on an untrusted chain. The expected host is set per connection in
    // startTls.
    SSL_CTX_set_verify(tls->ctx.get(), SSL_VERIFY_PEER, nullptr);
    const bool loaded = options.caFile.empty()
                            ? SSL_CTX_set_default_verify_paths(tls->ctx.get()) == 1
                            : SSL_CTX_load_verify_locations(tls->ctx.get(), options.caFile.c_str(), nullptr) == 1;
    if (!loaded) return common::fail("redis: TLS: cannot load the CA certificates: " + sslErrorText());
  }
  // The constructor is private, so make_unique cannot call it.
  return std::unique_ptr<RedisClient>(new RedisClient(std::move(options), std::move(tls)));
}

common::Result<std::unique_ptr<RedisClient::Connection>> RedisClient::connect() {
  // One hard limit covers the TCP connect, TLS and login together.
  const Deadline deadline{options_.connectTimeout, Clock::now() + options_.connectLimit};
  auto fd = connectSocket(options_.url, deadline);
  if (!fd) return std::unexpected(std::move(fd.error()));
  // Takes over the descriptor at once, so each failed step below closes it on return.
  auto connection = std::make_unique<Connection>(*fd, options_.maxReplyBytes);
  if (tls_) {
    if (auto ok = connection->startTls(tls_->ctx.get(), options_.url.host, deadline); !ok)
      return std::unexpected(std::move(ok.error()));
  }
  const RedisUrl& url = options_.url;
  // Login comes before SELECT, which a password-protected server refuses until then. Without a
  // user name the one-argument form applies to the default user.
  if (!url.password.empty()) {
    const std::string auth = url.user.empty() ? formatCommand({"AUTH", url.password})
                                              : formatCommand({"AUTH", url.user, url.password});
    if (auto r = connection->exchange(auth, deadline); !r)
      return common::fail("redis: login failed: " + r.error().text());
  }
  // A new connection starts in database 0, so that one needs no SELECT.
  if (url.db != 0) {
    if (auto r = connection->exchange(formatCommand({"SELECT", std::to_string(url.db)}), deadline); !r)
      return std::unexpected(std::move(r.error()));
  }
  return connection;
}

common::Result<Reply> RedisClient::command(std::initializer_list<std::string_view> args) {
  const std::string request = formatCommand(args);
  if (request.empty()) return common::fail("redis: cannot format the command");
  std::unique_ptr<Connection> connection;
  {
    // The lock covers only the move out of the pool, so commands on different connections can run
    // in parallel. The most recently returned connection is taken first.
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      connection = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!connection) {
    auto made = connect();
    if (!made) return std::unexpected(std::move(made.error()));
    connection = std::move(*made);
  }
  // The command's time starts here, so connecting does not use up commandLimit.
  auto reply = connection->exchange(request, Deadline{options_.commandTimeout, Clock::now() + options_.commandLimit});
  if (!connection->broken()) {
    std::lock_guard lock(mu_);
    // With maxIdle at 8 and eight connections already idle, this one is not stored and closes when
    // the function returns.
    if (idle_.size() < options_.maxIdle) idle_.push_back(std::move(connection));
  }
  return reply;
}

}  // namespace sdk::redis
