/*
 * Picks the route for one request: direct, shown as an empty ProxyRoute, or through the proxy that
 * the environment names for its scheme. The variables are first gathered into a ProxyEnvironment;
 * proxyFor then selects the value for the scheme, tests the host against the loopback rules and
 * the NO_PROXY list, and parses the proxy value last. A malformed proxy value therefore fails only
 * those requests that would have used it. Hosts and list entries are lower-cased before they are
 * compared, and addresses are compared as 16 bytes rather than as text.
 */
#include "sdk/http/proxy_env.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "common/ascii.h"
#include "common/go_quote.h"
#include "sdk/platform/addresses.h"
#include "sdk/http/http_client.h"

namespace sdk {
namespace {

using common::lowerAscii;

struct CurlUrlDeleter {
  void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lowerAscii);
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// An address in 16 bytes, IPv4 ones (and IPv4-mapped IPv6 ones) as ::ffff:a.b.c.d, the way Go
// compares them.
struct Ip {
  std::array<unsigned char, 16> bytes{};
  bool v4 = false;
};

std::optional<Ip> parseIp(std::string_view text) {
  const std::string s(text);
  Ip ip;
  std::array<unsigned char, 4> a4{};
  if (sdk::platform::parseIpv4(s.c_str(), a4)) {
    ip.bytes[10] = ip.bytes[11] = 0xff;
    std::memcpy(ip.bytes.data() + 12, a4.data(), 4);
    ip.v4 = true;
    return ip;
  }
  if (sdk::platform::parseIpv6(s.c_str(), ip.bytes)) {
    ip.v4 = std::all_of(ip.bytes.begin(), ip.bytes.begin() + 10, [](unsigned char b) { return b == 0; }) &&
            ip.bytes[10] == 0xff && ip.bytes[11] == 0xff;
    return ip;
  }
  return std::nullopt;
}

bool isLoopback(const Ip& ip) {
  if (ip.v4) return ip.bytes[12] == 127;
  static constexpr std::array<unsigned char, 16> kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip.bytes == kV6Loopback;
}

// "a.b.c.d/n" or "v6/n". An IPv4 range holds only IPv4 hosts and an IPv6 range only IPv6 ones,
// as in Go.
struct Cidr {
  Ip net;  // its v4 tells the kind of range
  int bits = 0;

  bool contains(const Ip& ip) const {
    if (ip.v4 != net.v4) return false;
    const int offset = net.v4 ? 12 : 0;
    for (int bit = 0; bit < bits; ++bit) {
      const int i = offset + bit / 8;
      const unsigned char mask = static_cast<unsigned char>(0x80 >> (bit % 8));
      if ((ip.bytes[i] & mask) != (net.bytes[i] & mask)) return false;
    }
    return true;
  }
};

std::optional<Cidr> parseCidr(std::string_view s) {
  const size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view address = s.substr(0, slash);
  auto ip = parseIp(address);
  if (!ip) return std::nullopt;
  // Goes by the spelling, not by parseIp's flag, which is set for mapped addresses too; with that
  // flag the limit below would be 32 and a /120 would be refused.
  ip->v4 = address.find(':') == std::string_view::npos;  // "::ffff:1.2.3.0/120" is an IPv6 range
  const std::string_view digits = s.substr(slash + 1);
  const int maxBits = ip->v4 ? 32 : 128;
  // Three digits at most keep the sum below 1000, so it cannot overflow before the range check.
  if (digits.empty() || digits.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  if (bits > maxBits) return std::nullopt;
  return Cidr{*ip, bits};
}

// Go's net.SplitHostPort: "host:port" or "[v6]:port"; false when there is no port part.
bool splitHostPort(std::string_view s, std::string_view& host, std::string_view& port) {
  if (s.starts_with('[')) {
    const size_t end = s.find(']');
    // "[::1]:80" gives "::1" and "80"; "[::1]" alone has no port and fails. On failure host and
    // port are left as they were, which noProxyAllows relies on.
    if (end == std::string_view::npos || end + 1 >= s.size() || s[end + 1] != ':') return false;
    host = s.substr(1, end - 1);
    port = s.substr(end + 2);
    return true;
  }
  const size_t colon = s.rfind(':');
  // A second colon means a bare IPv6 address: "::1" must not be split into host ":" and port "1".
  if (colon == std::string_view::npos || s.substr(0, colon).find(':') != std::string_view::npos) return false;
  host = s.substr(0, colon);
  port = s.substr(colon + 1);
  return true;
}

// Whether NO_PROXY lets `host` (lower case, no brackets) on `port` be reached through the proxy.
bool noProxyAllows(std::string_view noProxy, const std::string& host, std::string_view port) {
  // Empty when the host is a name; address and range entries then cannot match, as nothing is
  // resolved here.
  const std::optional<Ip> hostIp = parseIp(host);
  while (!noProxy.empty()) {
    const size_t comma = noProxy.find(',');
    const std::string entry = lower(trim(noProxy.substr(0, comma)));
    noProxy = comma == std::string_view::npos ? std::string_view() : noProxy.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return false;

    // Ranges apply to all ports. An entry that does not parse as a range goes on to the address
    // and name checks.
    if (auto cidr = parseCidr(entry)) {
      if (hostIp && cidr->contains(*hostIp)) return false;
      continue;
    }
    // Starts as the whole entry, and stays so when there is no port to split off. The port is
    // compared as text, so "foo.com:443" matches only if the caller passes "443", not an empty
    // port.
    std::string_view entryHost = entry, entryPort;
    if (splitHostPort(entry, entryHost, entryPort) && entryHost.empty()) continue;  // ":80" names no host
    const bool portMatches = entryPort.empty() || entryPort == port;
    if (auto ip = parseIp(entryHost)) {
      if (hostIp && hostIp->bytes == ip->bytes && portMatches) return false;
      continue;
    }
    // "foo.com" is foo.com and its subdomains; ".foo.com" and "*.foo.com" its subdomains only.
    if (entryHost.starts_with("*.")) entryHost.remove_prefix(1);
    const bool matchesItself = !entryHost.starts_with('.');
    // The leading dot keeps the match on a label boundary: "foo.com" becomes ".foo.com", which
    // fits "a.foo.com" but not "barfoo.com".
    const std::string suffix = matchesItself ? "." + std::string(entryHost) : std::string(entryHost);
    if ((host.ends_with(suffix) || (matchesItself && host == entryHost)) && portMatches) return false;
  }
  return true;
}

bool hasScheme(std::string_view value) {
  const size_t sep = value.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  const auto isSchemeChar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  };
  const char first = value[0];
  return ((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z')) &&
         std::all_of(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(sep), isSchemeChar);
}

// The proxy value as errors show it: as written, its password masked.
std::string shownProxy(std::string_view value) {
  if (hasScheme(value)) return redactUrlPassword(value);
  // A scheme is added for the masking and its 7 characters are cut off again, so the error shows
  // the value in the form the user wrote.
  return redactUrlPassword("http://" + std::string(value)).substr(7);
}

// Returns an empty string both when the part is absent and when reading it fails. With flags 0
// nothing is percent-decoded, so user and password can go back into a URL unchanged.
std::string urlPart(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  std::string out;
  if (curl_url_get(url, part, &text, 0) == CURLUE_OK && text) out = text;
  curl_free(text);
  return out;
}

// Takes the value apart and rebuilds it as a URL with an explicit scheme and port. Failures quote
// the value through shownProxy, so the password stays out of the error text.
common::Result<ProxyRoute> parseProxy(std::string_view value) {
  const std::string full = hasScheme(value) ? std::string(value) : "http://" + std::string(value);
  const std::string scheme = lower(full.substr(0, full.find("://")));
  auto invalid = [&](std::string_view reason) {
    return common::fail("invalid proxy address " + common::goQuote(shownProxy(value)) + ": " + std::string(reason));
  };
  std::string_view defaultPort;
  if (scheme == "http") {
    defaultPort = "80";
  } else if (scheme == "https") {
    defaultPort = "443";
  } else if (scheme == "socks5" || scheme == "socks5h") {
    defaultPort = "1080";
  } else {
    return invalid("unsupported protocol scheme " + common::goQuote(scheme));
  }

  CurlUrl url(curl_url());
  if (!url) return invalid("out of memory");
  if (const CURLUcode uc = curl_url_set(url.get(), CURLUPART_URL, full.c_str(), CURLU_NON_SUPPORT_SCHEME); uc != CURLUE_OK) {
    std::string reason = curl_url_strerror(uc);  // "No host part in the URL"
    if (!reason.empty()) reason[0] = lowerAscii(reason[0]);
    return invalid(reason);
  }
  ProxyRoute route;
  route.host = urlPart(url.get(), CURLUPART_HOST);
  if (route.host.empty()) return invalid("no host part in the URL");
  route.port = urlPart(url.get(), CURLUPART_PORT);
  // Always filled in, since libcurl would otherwise assume 1080 even for an http proxy.
  if (route.port.empty()) route.port = defaultPort;
  const std::string user = urlPart(url.get(), CURLUPART_USER);
  const std::string password = urlPart(url.get(), CURLUPART_PASSWORD);

  // With socks5h the proxy resolves the target's name; libcurl's plain socks5 would resolve it
  // locally.
  route.url = scheme == "socks5" ? "socks5h" : scheme;
  route.url.append("://");
  if (!user.empty() || !password.empty()) {
    route.url.append(user);
    if (!password.empty()) route.url.append(":").append(password);
    route.url.append("@");
  }
  // An IPv6 host comes from libcurl with its brackets, so the port can simply follow it.
  route.url.append(route.host).append(":").append(route.port);
  return route;
}

}  // namespace

// The upper-case name wins, but an empty value counts as unset: with HTTP_PROXY="" the value of
// http_proxy is used. Values are copied, so the pointers from getenv need not stay valid.
ProxyEnvironment proxyEnvironmentFrom(const std::function<const char*(const char*)>& getenv) {
  auto firstSet = [&](const char* upper, const char* lowerName) {
    for (const char* name : {upper, lowerName})
      if (const char* v = getenv(name); v && *v) return std::string(v);
    return std::string();
  };
  ProxyEnvironment env;
  env.httpProxy = firstSet("HTTP_PROXY", "http_proxy");
  env.httpsProxy = firstSet("HTTPS_PROXY", "https_proxy");
  env.noProxy = firstSet("NO_PROXY", "no_proxy");
  const char* cgi = getenv("REQUEST_METHOD");
  env.cgi = cgi && *cgi;
  return env;
}

const ProxyEnvironment& processProxyEnvironment() {
  // Read once, at the first call; later changes to the environment have no effect on the result.
  static const ProxyEnvironment env = proxyEnvironmentFrom([](const char* name) { return std::getenv(name); });
  return env;
}

common::Result<ProxyRoute> proxyFor(const ProxyEnvironment& env, std::string_view scheme, std::string_view host,
                                    std::string_view port) {
  // The comparison is exact, so the scheme must arrive in lower case; anything else goes direct.
  if (scheme != "https" && scheme != "http") return ProxyRoute{};
  const std::string& value = scheme == "https" ? env.httpsProxy : env.httpProxy;
  if (value.empty()) return ProxyRoute{};
  // Go's text, and its order: this comes before the NO_PROXY and loopback checks.
  if (scheme == "http" && env.cgi)
    return common::fail("refusing to use HTTP_PROXY value in CGI environment; see golang.org/s/cgihttpproxy");

  std::string_view bare = host;
  if (bare.starts_with('[') && bare.ends_with(']')) bare = bare.substr(1, bare.size() - 2);
  // "fe80::1%eth0" becomes "fe80::1", which parseIp is then given without its zone; a host without
  // '%' is kept whole.
  bare = bare.substr(0, bare.find('%'));  // an IPv6 zone
  const std::string name = lower(bare);
  // Local targets go direct whatever NO_PROXY says, even when it is empty.
  if (name == "localhost") return ProxyRoute{};
  if (auto ip = parseIp(name); ip && isLoopback(*ip)) return ProxyRoute{};
  if (!noProxyAllows(env.noProxy, name, port)) return ProxyRoute{};
  return parseProxy(value);
}

}  // namespace sdk
