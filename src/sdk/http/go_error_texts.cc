#include "sdk/http/go_error_texts.h"

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include "common/ascii.h"
#include "common/go_quote.h"
#include "sdk/platform/system_errors.h"

namespace sdk::detail {
namespace {

using common::lowerAscii;

std::string x509Reason(long verifyResult, std::string_view host, std::string_view curlMessage) {
  // libcurl checks the host name itself once OpenSSL has accepted the chain.
  if (curlMessage.find("target host name") != std::string_view::npos)
    return std::string("certificate is not valid for ").append(host);
  // Schannel (Windows) gives no verify result; its reason is in libcurl's text.
  const auto says = [&](std::string_view part) { return curlMessage.find(part) != std::string_view::npos; };
  if (says("CERT_TRUST_IS_PARTIAL_CHAIN") || says("CERT_TRUST_IS_UNTRUSTED_ROOT") || says("SEC_E_UNTRUSTED_ROOT"))
    return "certificate signed by unknown authority";
  if (says("CERT_TRUST_IS_NOT_TIME_VALID") || says("SEC_E_CERT_EXPIRED"))
    return "certificate has expired or is not yet valid";
  if (says("SEC_E_WRONG_PRINCIPAL") || says("name verification failed") || says("CERT_E_CN_NO_MATCH") ||
      says("failed to match connection hostname"))
    return std::string("certificate is not valid for ").append(host);
  // No verify result and no reason above (Schannel's other chain errors): its own text, not
  // OpenSSL's "ok" for a result that was never set.
  if (verifyResult == X509_V_OK && !curlMessage.empty()) return std::string(curlMessage);
  switch (verifyResult) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return "certificate signed by unknown authority";
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "certificate has expired or is not yet valid";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return std::string("certificate is not valid for ").append(host);
    default:
      return X509_verify_cert_error_string(verifyResult);
  }
}

// Go's texts for the statuses a proxy gives when it refuses a tunnel. libcurl keeps the proxy's
// own phrase from us (its headers are suppressed so they never pass for the server's).
std::string reasonPhrase(long status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 511: return "Network Authentication Required";
    default: return "status code " + std::to_string(status);
  }
}

}  // namespace

std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos && !host.starts_with('[')) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(port);
}

std::string bodyTooLargeText(int64_t limit) {
  return "error: http: response body too large, response limit is set to: " + std::to_string(limit);
}

std::string errnoText(int err) {
  // Go's texts are the C library's descriptions with a lower-case first letter.
  const char* desc = platform::errnoDescription(err);
  if (!desc) return "errno " + std::to_string(err);
  std::string text(desc);
  if (!text.empty()) text[0] = lowerAscii(text[0]);
  return text;
}

std::string transportErrorText(const TransportFailure& f) {
  // Through a proxy the connection goes to the proxy, and Go marks a failure to make it.
  const std::string& dialHost = f.viaProxy ? f.proxyHost : f.host;
  const std::string addr = joinHostPort(f.remoteIp.empty() ? dialHost : f.remoteIp, f.viaProxy ? f.proxyPort : f.port);
  const std::string dial = f.viaProxy ? "proxyconnect tcp: dial tcp" : "dial tcp";
  // Go's text for a refused tunnel is the reason phrase of the proxy's answer.
  if (f.viaProxy && f.proxyConnectStatus != 0 && f.proxyConnectStatus / 100 != 2) return reasonPhrase(f.proxyConnectStatus);
  switch (static_cast<CURLcode>(f.curlCode)) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return dial + ": lookup " + dialHost + ": no such host";
    case CURLE_COULDNT_CONNECT:
      if (f.osErrno != 0) return dial + " " + addr + ": connect: " + errnoText(f.osErrno);
      return dial + " " + addr + ": " + f.curlMessage;
    case CURLE_OPERATION_TIMEDOUT:
      // Go's two texts for this race; each mapping above looks for one of them.
      if (f.overallTimeoutHit) return "net/http: timeout awaiting response headers (Client.Timeout exceeded while awaiting headers)";
      if (!f.resolved) return dial + ": lookup " + dialHost + ": i/o timeout";
      if (!f.connected) return dial + " " + addr + ": i/o timeout";
      if (!f.tlsDone) return "net/http: TLS handshake timeout";
      return "net/http: timeout awaiting response headers";
    case CURLE_SSL_CONNECT_ERROR:
      // OpenSSL reads an HTTP status line as a record with a bad protocol version.
      if (f.curlMessage.find("wrong version number") != std::string::npos)
        return "http: server gave HTTP response to HTTPS client";
      return "tls: " + f.curlMessage;
    case CURLE_PEER_FAILED_VERIFICATION:
      return "tls: failed to verify certificate: x509: " + x509Reason(f.sslVerifyResult, f.host, f.curlMessage);
    case CURLE_GOT_NOTHING:
      return "EOF";
    case CURLE_RECV_ERROR:
      if (f.osErrno != 0) return "read tcp " + addr + ": read: " + errnoText(f.osErrno);
      return f.curlMessage;
    case CURLE_SEND_ERROR:
      if (f.osErrno != 0) return "write tcp " + addr + ": write: " + errnoText(f.osErrno);
      return f.curlMessage;
    default:
      return f.curlMessage;
  }
}

std::string goUrlErrorText(std::string_view method, std::string_view url, std::string_view inner) {
  std::string op;
  if (method.empty()) {
    op = "Get";
  } else {
    op += method[0];
    for (char c : method.substr(1)) op += lowerAscii(c);
  }
  return op + " " + common::goQuote(url) + ": " + std::string(inner);
}

}  // namespace sdk::detail
