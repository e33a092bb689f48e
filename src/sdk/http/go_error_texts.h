#pragma once
// Go's error texts for what goes wrong in an exchange: a failed dial, TLS or read worded as Go's
// net/http client words it (`Post "URL": dial tcp 192.0.2.7:443: connect: connection refused`),
// because users and the error mapping above look for Go's phrases. Pure functions of what the
// transfer found out (TransportFailure); no libcurl handle is read here.

#include <cstdint>
#include <string>
#include <string_view>

namespace sdk::detail {

// The text of a body that passed the response limit, as the SDK's response-limit middleware
// writes it.
std::string bodyTooLargeText(int64_t limit);

// Go's text for an OS error number ("connection refused", "no route to host", ...).
std::string errnoText(int err);

// "host:port", with an IPv6 host in brackets, as Go's net.JoinHostPort writes it.
std::string joinHostPort(std::string_view host, std::string_view port);

// What is known about a failed transfer; turned into a Go-shaped text by transportErrorText.
struct TransportFailure {
  int curlCode = 0;
  int osErrno = 0;
  std::string curlMessage;   // libcurl's error buffer, or its generic text
  std::string host;          // from the URL
  std::string port;          // from the URL, or the scheme's default
  std::string remoteIp;      // the address tried, when libcurl knows it
  bool resolved = false;     // an address was found
  bool connected = false;    // TCP connection made
  bool tlsDone = false;      // TLS handshake done (or not needed)
  bool overallTimeoutHit = false;
  long sslVerifyResult = 0;  // OpenSSL's X509_V_* result when verification failed
  // Through a proxy, the address and outcome above are the proxy's until it has connected us on.
  bool viaProxy = false;
  std::string proxyHost;
  std::string proxyPort;
  long proxyConnectStatus = 0;  // the proxy's answer to CONNECT, when it gave one
};

// The inner text after `Op "URL": `.
std::string transportErrorText(const TransportFailure& f);

// `Post "URL": inner` as Go's client writes it.
std::string goUrlErrorText(std::string_view method, std::string_view url, std::string_view inner);

}  // namespace sdk::detail
