/*
 * Takes a Redis URL apart into a RedisUrl and writes one back in a form fit for logs. The parser
 * works from the outside in: the scheme, then the cut at the first slash, then the user-info, and
 * last the host and port. It slices views of the argument and copies only into the result, and the
 * first part that breaks a rule ends the parse with an error.
 */
#include "sdk/redis/redis_url.h"

#include <charconv>

#include "common/percent_decode.h"

namespace sdk::redis {
namespace {

// The number must fill the whole text: "6380x" stops early and "70000" overflows a uint16_t, so
// both fail. from_chars skips no blanks and takes no plus sign.
template <class T>
bool wholeNumber(std::string_view text, T& value) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

bool hasControlOrSpace(std::string_view text) {
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7f) return true;
  return false;
}

}  // namespace

std::string RedisUrl::redacted() const {
  std::string out = tls ? "rediss://" : "redis://";
  // A user alone gives "user@", a password alone ":***@". The user appears decoded here.
  if (!user.empty() || !password.empty()) out += user + (password.empty() ? "" : ":***") + "@";
  out += host.find(':') != std::string::npos ? "[" + host + "]" : host;
  out += ":" + std::to_string(port);
  if (db != 0) out += "/" + std::to_string(db);
  return out;
}

common::Result<RedisUrl> parseRedisUrl(std::string_view text) {
  RedisUrl url;
  if (text.starts_with("redis://")) {
    text.remove_prefix(8);
  } else if (text.starts_with("rediss://")) {
    url.tls = true;
    text.remove_prefix(9);
  } else {
    return common::fail("the result cache URL must start with redis:// or rediss://");
  }
  if (const size_t q = text.find_first_of("?#"); q != std::string_view::npos)
    return common::fail("the result cache URL must not have a query or fragment");

  std::string_view authority = text;
  std::string_view path;
  // A slash inside a password has to be written as %2F, as the first raw one ends the authority.
  if (const size_t slash = text.find('/'); slash != std::string_view::npos) {
    authority = text.substr(0, slash);
    path = text.substr(slash + 1);
  }
  // The user-info ends at the last '@', so a password may hold '@' unencoded.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view info = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    // Only the first colon separates, so "a:b:c" is user "a" with password "b:c". Without a colon
    // all of it is the user.
    const size_t colon = info.find(':');
    // The texts name the part that was wrong without quoting it: it may be the password.
    const auto decoded = [](std::string_view in, std::string& out) {
      return common::percentDecode(in, out, common::BrokenEscapes::Refuse) == std::string::npos;
    };
    if (!decoded(info.substr(0, colon), url.user))
      return common::fail("the result cache URL's user is not well encoded");
    if (colon != std::string_view::npos && !decoded(info.substr(colon + 1), url.password))
      return common::fail("the result cache URL's password is not well encoded");
  }

  std::string_view port;
  if (authority.starts_with("[")) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return common::fail("the result cache URL's IPv6 host has no closing bracket");
    url.host = authority.substr(1, close - 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(":")) return common::fail("the result cache URL's host is malformed");
    if (!rest.empty()) port = rest.substr(1);
    if (url.host.find(':') == std::string::npos)
      return common::fail("the result cache URL's bracketed host is no IPv6 address");
  } else {
    // An IPv6 address without brackets fails below: "fe80::1" would leave ":1" as the port.
    const size_t colon = authority.find(':');
    url.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (url.host.empty()) return common::fail("the result cache URL has no host");
  if (hasControlOrSpace(url.host) || url.host.find_first_of("/@[]%") != std::string::npos)
    return common::fail("the result cache URL's host is malformed");
  // The second test catches "host:", where the port is empty though a colon promised one. With no
  // colon the default port stays.
  if (!port.empty() || authority.ends_with(":")) {
    if (!wholeNumber(port, url.port) || url.port == 0)
      return common::fail("the result cache URL's port must be 1 to 65535");
  }
  // A bare trailing slash leaves db at 0. from_chars accepts a minus sign for an int, hence the
  // range check.
  if (!path.empty() && (!wholeNumber(path, url.db) || url.db < 0))
    return common::fail("the result cache URL's database must be a number");
  return url;
}

}  // namespace sdk::redis
