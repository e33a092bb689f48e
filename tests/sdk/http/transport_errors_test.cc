#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "sdk/http/go_error_texts.h"
#include "sdk/http/http_client.h"

namespace sdk::detail {
namespace {

TEST(TransportErrors, WordsOsErrorsAsGoDoes) {
  struct Case {
    int err;
    const char* text;
  };
  const Case cases[] = {
      {ECONNREFUSED, "connection refused"},       {EHOSTUNREACH, "no route to host"},
      {ENETUNREACH, "network is unreachable"},    {ETIMEDOUT, "connection timed out"},
      {ECONNRESET, "connection reset by peer"},   {EADDRNOTAVAIL, "cannot assign requested address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(errnoText(c.err), c.text);
  }
}

void viaProxy(TransportFailure& f) {
  f.viaProxy = true;
  f.proxyHost = "proxy.corp";
  f.proxyPort = "3128";
}

TEST(TransportErrors, ShapesEachFailureWithThePhraseItsMappingLooksFor) {
  TransportFailure base;
  base.host = "svc.example";
  base.port = "443";
  base.remoteIp = "192.0.2.7";
  base.resolved = true;
  struct Case {
    const char* name;
    TransportFailure f;
    const char* text;
  };
  auto with = [&](auto change) {
    TransportFailure f = base;
    change(f);
    return f;
  };
  const Case cases[] = {
      {"unresolvable", with([](auto& f) { f.curlCode = CURLE_COULDNT_RESOLVE_HOST; f.remoteIp.clear(); f.resolved = false; }),
       "dial tcp: lookup svc.example: no such host"},
      {"refused", with([](auto& f) { f.curlCode = CURLE_COULDNT_CONNECT; f.osErrno = ECONNREFUSED; }),
       "dial tcp 192.0.2.7:443: connect: connection refused"},
      {"no route", with([](auto& f) { f.curlCode = CURLE_COULDNT_CONNECT; f.osErrno = EHOSTUNREACH; }),
       "dial tcp 192.0.2.7:443: connect: no route to host"},
      {"network unreachable on IPv6",
       with([](auto& f) { f.curlCode = CURLE_COULDNT_CONNECT; f.osErrno = ENETUNREACH; f.remoteIp = "2001:db8::1"; }),
       "dial tcp [2001:db8::1]:443: connect: network is unreachable"},
      {"connect time-out", with([](auto& f) { f.curlCode = CURLE_OPERATION_TIMEDOUT; }), "dial tcp 192.0.2.7:443: i/o timeout"},
      {"resolve time-out", with([](auto& f) { f.curlCode = CURLE_OPERATION_TIMEDOUT; f.remoteIp.clear(); f.resolved = false; }),
       "dial tcp: lookup svc.example: i/o timeout"},
      {"overall time-out before headers",
       with([](auto& f) { f.curlCode = CURLE_OPERATION_TIMEDOUT; f.connected = true; f.tlsDone = true; f.overallTimeoutHit = true; }),
       "net/http: timeout awaiting response headers (Client.Timeout exceeded while awaiting headers)"},
      {"handshake time-out", with([](auto& f) { f.curlCode = CURLE_OPERATION_TIMEDOUT; f.connected = true; }),
       "net/http: TLS handshake timeout"},
      {"plain HTTP answer",
       with([](auto& f) { f.curlCode = CURLE_SSL_CONNECT_ERROR; f.curlMessage = "error:0A00010B:SSL routines::wrong version number"; }),
       "http: server gave HTTP response to HTTPS client"},
      {"unknown authority", with([](auto& f) { f.curlCode = CURLE_PEER_FAILED_VERIFICATION; f.sslVerifyResult = 18; }),
       "tls: failed to verify certificate: x509: certificate signed by unknown authority"},
      {"Schannel's host check", with([](auto& f) {
         f.curlCode = CURLE_PEER_FAILED_VERIFICATION;
         f.curlMessage = "schannel: CertGetNameString() failed to match connection hostname (svc.example) against server certificate names";
       }),
       "tls: failed to verify certificate: x509: certificate is not valid for svc.example"},
      {"Schannel's other chain errors in its own words", with([](auto& f) {
         f.curlCode = CURLE_PEER_FAILED_VERIFICATION;
         f.curlMessage = "schannel: CertGetCertificateChain error mask: 0x00000020";
       }),
       "tls: failed to verify certificate: x509: schannel: CertGetCertificateChain error mask: 0x00000020"},
      {"closed without answer", with([](auto& f) { f.curlCode = CURLE_GOT_NOTHING; }), "EOF"},
      // Through a proxy, failing to reach it names the proxy; past it, the server's texts stand.
      {"unresolvable proxy",
       with([](auto& f) { viaProxy(f); f.curlCode = CURLE_COULDNT_RESOLVE_PROXY; f.remoteIp.clear(); f.resolved = false; }),
       "proxyconnect tcp: dial tcp: lookup proxy.corp: no such host"},
      {"proxy connect time-out", with([](auto& f) { viaProxy(f); f.curlCode = CURLE_OPERATION_TIMEDOUT; }),
       "proxyconnect tcp: dial tcp 192.0.2.7:3128: i/o timeout"},
      {"tunnel refused", with([](auto& f) { viaProxy(f); f.curlCode = CURLE_RECV_ERROR; f.connected = true; f.proxyConnectStatus = 403; }),
       "Forbidden"},
      {"tunnel refused with a rare status",
       with([](auto& f) { viaProxy(f); f.curlCode = CURLE_RECV_ERROR; f.connected = true; f.proxyConnectStatus = 418; }),
       "status code 418"},
      {"server certificate past the tunnel",
       with([](auto& f) { viaProxy(f); f.curlCode = CURLE_PEER_FAILED_VERIFICATION; f.connected = true; f.proxyConnectStatus = 200; f.sslVerifyResult = 18; }),
       "tls: failed to verify certificate: x509: certificate signed by unknown authority"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(transportErrorText(c.f), c.text);
  }
}

TEST(TransportErrors, PrefixesMethodAndQuotedUrlAsGoUrlErrors) {
  EXPECT_EQ(goUrlErrorText("POST", "https://h/q", "EOF"), R"(Post "https://h/q": EOF)");
  EXPECT_EQ(goUrlErrorText("GET", "https://h/\"q\"", "EOF"), R"(Get "https://h/\"q\"": EOF)");
  EXPECT_EQ(goUrlErrorText("patch", "u", "x"), R"(patch "u": x)");
  EXPECT_EQ(goUrlErrorText("", "u", "x"), R"(Get "u": x)");
}

TEST(RedactUrlPassword, MasksOnlyThePasswordOfTheUserInfo) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"https://user:secret@host:8443/p?q=a:b@c", "https://user:***@host:8443/p?q=a:b@c"},
      {"https://user@host/p", "https://user@host/p"},
      {"https://host/p?x=u:p@h", "https://host/p?x=u:p@h"},
      {"https://u:p:q@host", "https://u:***@host"},
      {"/relative:a@b", "/relative:a@b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(redactUrlPassword(c.in), c.out);
  }
}

}  // namespace
}  // namespace sdk::detail
