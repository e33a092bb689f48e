#pragma once
// A small Redis client for short commands with hard time bounds: hiredis formats the commands
// and parses the replies, and the bytes travel over our own socket, plain TCP or TLS (OpenSSL,
// the server verified against the system trust store or a CA file, by host name or IP address).
// Debian's hiredis has no TLS of its own, and its blocking calls know no overall deadline.
//   auto client = sdk::redis::RedisClient::create({.url = *url});
//   auto reply = (*client)->command({"SET", key, value, "NX", "PX", "3000"});
// Thread-safe: each command takes an idle connection (or opens one: connect, TLS, AUTH, SELECT)
// and gives it back when the exchange went well; a connection that failed in any way is closed.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "sdk/redis/redis_url.h"

namespace sdk::redis {

struct RedisOptions {
  RedisUrl url{};
  std::string caFile{};  // rediss: PEM CA certificates to trust instead of the system's store
  // Connecting: each wait for the server (the TCP connect, each TLS flight, the login's replies),
  // and all of it, our own TLS work included (a slow 32-bit CPU spends a while on a handshake).
  std::chrono::milliseconds connectTimeout{300};
  std::chrono::milliseconds connectLimit{1000};
  // One command: each wait while sending it and reading its reply (the server answers within
  // this, or a large value keeps flowing), and the whole exchange.
  std::chrono::milliseconds commandTimeout{300};
  std::chrono::milliseconds commandLimit{10'000};
  size_t maxReplyBytes = size_t{80} << 20;        // a larger reply fails the command
  size_t maxIdle = 8;                             // connections kept open between commands
};

struct Reply {
  enum class Kind { Nil, Status, String, Integer, Array };
  Kind kind = Kind::Nil;
  std::string text;  // Status and String
  long long integer = 0;
  std::vector<Reply> elements;  // Array
};

class RedisClient {
 public:
  // Checks the options and, for TLS, loads the trust; connects only on the first command.
  static common::Result<std::unique_ptr<RedisClient>> create(RedisOptions options);
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  // Runs one command. A Redis error reply is an error too ("redis: " + its text); so is any
  // failure to connect, send or read within the time bounds.
  common::Result<Reply> command(std::initializer_list<std::string_view> args);

  const RedisOptions& options() const { return options_; }

  class Connection;

 private:
  struct Tls;
  explicit RedisClient(RedisOptions options, std::unique_ptr<Tls> tls);
  common::Result<std::unique_ptr<Connection>> connect();

  const RedisOptions options_;
  const std::unique_ptr<Tls> tls_;  // null for redis://; read-only after create
  std::mutex mu_;
  std::vector<std::unique_ptr<Connection>> idle_;  // under mu_
};

}  // namespace sdk::redis
