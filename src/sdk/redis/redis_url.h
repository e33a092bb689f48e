#pragma once
// Where a Redis server is and how to log in: redis://[user:password@]host[:port][/db], or
// rediss:// for TLS. User and password may be percent-encoded; a host may be an IPv6 address in
// brackets. The password is kept for the login only: redacted() and every error text leave it out.
//   auto url = sdk::redis::parseRedisUrl("rediss://:s3cret@cache.local:6380/2");
//   log.info("shared cache", {{"url", url->redacted()}});   // rediss://:***@cache.local:6380/2
// Plain values.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace sdk::redis {

inline constexpr uint16_t kDefaultPort = 6379;

struct RedisUrl {
  bool tls = false;
  std::string host;  // without brackets
  uint16_t port = kDefaultPort;
  std::string user;      // empty: the default user (AUTH with the password alone)
  std::string password;  // secret; empty: no AUTH
  int db = 0;            // SELECTed when not 0

  // The URL with the password as "***" (and nothing else left out).
  std::string redacted() const;
};

common::Result<RedisUrl> parseRedisUrl(std::string_view text);

}  // namespace sdk::redis
