#include "sdk/http/http_client.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/ascii.h"
#include "common/go_quote.h"
#include "common/memory/memory_budget.h"
#include "sdk/http/go_error_texts.h"
#include "sdk/http/multi_pool.h"
#include "sdk/http/response_body.h"
#include "sdk/platform/environment.h"
#include "sdk/platform/system_errors.h"

namespace sdk {
namespace {

using common::lowerAscii;
using common::equalsIgnoreCase;
using detail::joinHostPort;

using namespace std::chrono_literals;

struct CurlEasyDeleter {
  void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
struct CurlShareDeleter {
  void operator()(CURLSH* h) const noexcept { curl_share_cleanup(h); }
};
struct CurlSlistDeleter {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
struct CurlUrlDeleter {
  void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
struct BioDeleter {
  void operator()(BIO* b) const noexcept { BIO_free(b); }
};
struct X509Deleter {
  void operator()(X509* x) const noexcept { X509_free(x); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlShare = std::unique_ptr<CURLSH, CurlShareDeleter>;
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;
using Bio = std::unique_ptr<BIO, BioDeleter>;
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;


bool hasHeader(const HttpHeaders& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const HttpHeader& h) { return equalsIgnoreCase(h.name, name); });
}

// RFC 9110 token characters, which Go also demands of methods and header names.
bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

// A value may not carry control bytes other than TAB: a CR or LF would end the header early and
// let the rest of the value pose as headers of its own.
bool isValidHeaderValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}


// The scheme as Go's URL parser sees it: letters, digits, "+", "-", "." before the first ":",
// starting with a letter; "" when the text has none.
std::string schemeOf(std::string_view url) {
  for (size_t i = 0; i < url.size(); ++i) {
    const char c = url[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':' && i > 0) {
      std::string s(url.substr(0, i));
      std::transform(s.begin(), s.end(), s.begin(), lowerAscii);
      return s;
    }
    return "";
  }
  return "";
}

// What arrives for one transfer, filled by the header and body callbacks.
struct Received {
  Received(CURL* handle, size_t limit) : easy(handle), body(limit, [handle] { return bytesOverTheWire(handle); }) {}

  std::string statusText;
  int status = 0;
  HttpHeaders headers;
  bool headersDone = false;  // the final (non-1xx) header block has ended
  bool headersOutOfMemory = false;
  CURL* easy;
  // The body's one way in: onBody hands it every piece as it arrives.
  detail::ResponseBody body;

  bool outOfMemory() const { return headersOutOfMemory || body.refusal() == detail::BodyRefusal::kOutOfMemory; }

 private:
  // The body's bytes that have come over the wire so far, before content decoding; 0 when unknown.
  static uint64_t bytesOverTheWire(CURL* easy) {
    curl_off_t wire = 0;
    if (curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &wire) != CURLE_OK || wire <= 0) return 0;
    return static_cast<uint64_t>(wire);
  }
};

size_t onHeader(char* data, size_t size, size_t count, void* user) noexcept {
  auto* ex = static_cast<Received*>(user);
  const size_t n = size * count;
  try {
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new status line: a 1xx block or a response before an auth retry came first.
      ex->headers.clear();
      ex->status = 0;
      const size_t sp = line.find(' ');
      std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
      while (rest.starts_with(' ')) rest.remove_prefix(1);
      ex->statusText.assign(rest);
      for (char c : rest.substr(0, 3)) {
        if (c < '0' || c > '9') break;
        ex->status = ex->status * 10 + (c - '0');
      }
    } else if (line.empty()) {
      if (ex->status >= 200) {
        ex->headersDone = true;
        curl_off_t length = -1;
        if (curl_easy_getinfo(ex->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK)
          ex->body.expect(static_cast<int64_t>(length));
      }
    } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      ex->headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
    }
  } catch (...) {
    ex->headersOutOfMemory = true;
    return 0;  // aborts the transfer
  }
  return n;
}

// libcurl hands over decoded bytes; a piece the body buffer refuses aborts the transfer.
size_t onBody(char* data, size_t size, size_t count, void* user) noexcept {
  auto* ex = static_cast<Received*>(user);
  const size_t n = size * count;
  return ex->body.append(std::string_view(data, n)) ? n : 0;
}

long toMillis(std::chrono::nanoseconds d) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<long>(std::clamp<int64_t>(ms, 1, 0x7fffffff));
}

long toSeconds(std::chrono::nanoseconds d) {
  const auto s = std::chrono::ceil<std::chrono::seconds>(d).count();
  return static_cast<long>(std::clamp<int64_t>(s, 1, 0x7fffffff));
}

// Runs the transfer on `multi`, whose wait a stop request wakes from any thread, so that a
// cancelled exchange ends at once rather than at the next progress call; `cancelled` then says so.
CURLcode perform(CURLM* multi, CURL* easy, const std::stop_token& cancel, bool& cancelled) {
  cancelled = false;
  if (cancel.stop_requested()) {
    cancelled = true;
    return CURLE_ABORTED_BY_CALLBACK;
  }
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  CURLcode result = CURLE_OK;
  {
    const std::stop_callback wake(cancel, [multi] { curl_multi_wakeup(multi); });
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc == CURLM_OK && running == 0) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
          if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) result = msg->data.result;
        }
        break;
      }
      if (mc == CURLM_OK) mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) {
        result = mc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_RECV_ERROR;
        break;
      }
      if (cancel.stop_requested()) {
        cancelled = true;
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
    }
  }  // the wake-up is gone before the handle goes back to the pool
  // A transfer removed before its end closes its connection; a finished one leaves it in
  // `multi`'s cache for the next exchange there.
  curl_multi_remove_handle(multi, easy);
  return result;
}

void cleanse(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

common::Result<void> checkTlsMaterial(const HttpClientOptions& o) {
  if (!o.tlsCACert.empty()) {
    Bio bio(BIO_new_mem_buf(o.tlsCACert.data(), static_cast<int>(o.tlsCACert.size())));
    X509Ptr first(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!first) return common::fail("failed to parse TLS CA PEM certificate");
  }
  if (!o.tlsClientCert.empty() && !o.tlsClientKey.empty()) {
    Bio certBio(BIO_new_mem_buf(o.tlsClientCert.data(), static_cast<int>(o.tlsClientCert.size())));
    X509Ptr cert(certBio ? PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!cert) return common::fail("tls: failed to find any PEM data in certificate input");
    Bio keyBio(BIO_new_mem_buf(o.tlsClientKey.data(), static_cast<int>(o.tlsClientKey.size())));
    Pkey key(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key) return common::fail("tls: failed to find any PEM data in key input");
    if (X509_check_private_key(cert.get(), key.get()) != 1)
      return common::fail("tls: private key does not match public key");
  }
  return {};
}

void globalInit() {
  // libcurl opens the key log file named there at its set-up, and the global count may reach zero
  // and set up again later in a test or tool, so this is checked every time.
  if (std::getenv("SSLKEYLOGFILE") != nullptr) platform::unsetEnvironment("SSLKEYLOGFILE");
  curl_global_init(CURL_GLOBAL_DEFAULT);
}

}  // namespace

HttpGlobal::HttpGlobal() { globalInit(); }
HttpGlobal::HttpGlobal(const HttpGlobal&) { globalInit(); }
HttpGlobal::~HttpGlobal() { curl_global_cleanup(); }

struct HttpClient::Impl {
  HttpGlobal global;  // first member: outlives the share handle below
  HttpClientOptions options;
  int64_t responseLimit = kDefaultResponseLimit;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  CurlShare share;  // DNS answers and TLS sessions, which libcurl can share between threads
  std::unique_ptr<detail::MultiPool> connections;
  std::once_flag limitWarned;  // the limit warning is logged once per client

  ~Impl() {
    connections.reset();  // closing a connection may still use the share
    share.reset();
    cleanse(options.tlsClientKey);
    if (options.basicAuth) cleanse(options.basicAuth->password);
    for (auto& h : options.headers) cleanse(h.value);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<size_t>(data)].unlock();
  }
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

common::Result<std::shared_ptr<const HttpClient>> HttpClient::create(HttpClientOptions options) {
  if (auto ok = checkTlsMaterial(options); !ok) return std::unexpected(ok.error());
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  if (impl->options.responseLimit > 0) {
    impl->responseLimit = impl->options.responseLimit;
  } else if (const char* env = std::getenv(kResponseLimitEnv); env != nullptr && parseResponseLimit(env) > 0) {
    impl->responseLimit = parseResponseLimit(env);
  }
  impl->share.reset(curl_share_init());
  if (!impl->share) return common::fail("failed to create HTTP client: out of memory");
  CURLSH* sh = impl->share.get();
  if (curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &Impl::lock) != CURLSHE_OK ||
      curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &Impl::unlock) != CURLSHE_OK ||
      curl_share_setopt(sh, CURLSHOPT_USERDATA, impl.get()) != CURLSHE_OK ||
      curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK ||
      curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK) {
    return common::fail("failed to create HTTP client: libcurl cannot share TLS sessions");
  }
  // Each idle handle holds about one connection per host its exchanges spoke to.
  const HttpClientOptions& o = impl->options;
  const long idle = o.maxIdleConns > 0 ? static_cast<long>(std::min<int64_t>(o.maxIdleConns, 10000)) : 10000L;
  impl->connections = std::make_unique<detail::MultiPool>(detail::MultiPoolOptions{
      .maxConnects = idle, .maxIdle = static_cast<size_t>(idle), .idleTimeout = o.idleConnTimeout});
  return std::shared_ptr<const HttpClient>(new HttpClient(std::move(impl)));
}

namespace {

// A request checked and resolved, ready for a transfer: what every option of the transfer is made
// from. Nothing is sent yet.
struct PreparedRequest {
  std::string method;    // "GET" when the request names none
  std::string shownUrl;  // as error texts write the URL
  std::string scheme, host, port;
  CurlUrl url;
  ProxyRoute proxy;
  HttpHeaders headers;  // the request's own, then the configured ones
  CurlSlist headerLines;
  CurlSlist connectToLines;
  std::chrono::nanoseconds timeout{0};  // for the whole exchange; zero: none
  const TrustStore* roots = nullptr;

  common::Error urlError(std::string_view inner) const {
    return common::Error(detail::goUrlErrorText(method, shownUrl, inner));
  }
};

bool appendLine(CurlSlist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (!next) return false;
  list.release();
  list.reset(next);
  return true;
}

// Checks the method, URL and headers as Go's client does, picks the proxy, and writes the header
// lines; every refusal comes with Go's text.
common::Result<PreparedRequest> prepareRequest(const HttpClientOptions& opt, const HttpRequest& request) {
  PreparedRequest p;
  p.method = request.method.empty() ? std::string("GET") : request.method;
  if (!isToken(p.method)) return common::fail("net/http: invalid method " + common::goQuote(p.method));

  p.shownUrl = redactUrlPassword(request.displayUrl.empty() ? request.url : request.displayUrl);
  auto urlError = [&](std::string_view inner) { return std::unexpected(p.urlError(inner)); };
  if (request.cancel.stop_requested()) return urlError(kCanceledText);
  p.timeout =
      request.timeout > 0ns && (opt.timeout <= 0ns || request.timeout < opt.timeout) ? request.timeout : opt.timeout;

  p.scheme = schemeOf(request.url);
  if (p.scheme != "http" && p.scheme != "https")
    return urlError("unsupported protocol scheme " + common::goQuote(p.scheme));
  p.url.reset(curl_url());
  if (!p.url) return urlError("out of memory");
  if (const CURLUcode uc = curl_url_set(p.url.get(), CURLUPART_URL, request.url.c_str(), 0); uc != CURLUE_OK)
    return common::fail("parse " + common::goQuote(p.shownUrl) + ": " + curl_url_strerror(uc));
  bool explicitPort = false;
  {
    char* part = nullptr;
    if (curl_url_get(p.url.get(), CURLUPART_HOST, &part, 0) == CURLUE_OK) p.host = part;
    curl_free(part);
    part = nullptr;
    if (curl_url_get(p.url.get(), CURLUPART_PORT, &part, 0) == CURLUE_OK) explicitPort = true;
    curl_free(part);
    part = nullptr;
    if (curl_url_get(p.url.get(), CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) p.port = part;
    curl_free(part);
  }
  if (p.host.empty()) return urlError("http: no Host in request URL");
  auto proxy =
      proxyFor(opt.proxyEnvironment ? *opt.proxyEnvironment : processProxyEnvironment(), p.scheme, p.host, p.port);
  if (!proxy) return urlError(proxy.error().text());
  p.proxy = std::move(*proxy);
  if (opt.dialTimeout < 0ns) {
    if (!p.proxy.direct())
      return urlError("proxyconnect tcp: dial tcp " + joinHostPort(p.proxy.host, p.proxy.port) + ": i/o timeout");
    return urlError("dial tcp " + joinHostPort(p.host, p.port) + ": i/o timeout");
  }

  // Headers: the request's own, basic auth unless the request brings an Authorization, then the
  // configured headers replacing any of the same name (so a configured Authorization wins).
  p.headers.reserve(request.headers.size() + opt.headers.size() + 4);
  for (const HttpHeader& h : request.headers)
    if (!hasHeader(opt.headers, h.name)) p.headers.push_back(h);
  for (const HttpHeader& h : opt.headers) p.headers.push_back(h);
  for (const HttpHeader& h : p.headers) {
    if (!isToken(h.name)) return urlError("net/http: invalid header field name " + common::goQuote(h.name));
    if (!isValidHeaderValue(h.value))
      return urlError("net/http: invalid header field value for " + common::goQuote(h.name));
  }

  bool ok = true;
  for (const HttpHeader& h : p.headers)  // "Name;" sends an empty value
    ok = ok && appendLine(p.headerLines, h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  if (opt.basicAuth && !hasHeader(p.headers, "Authorization")) {
    std::string line = "Authorization: " + basicAuthorization(opt.basicAuth->user, opt.basicAuth->password);
    ok = ok && appendLine(p.headerLines, line);
    cleanse(line);
  }
  // libcurl adds these on its own; Go's client does not, so neither do we.
  for (const char* name : {"Accept", "Content-Type", "Expect"})
    if (!hasHeader(p.headers, name)) ok = ok && appendLine(p.headerLines, std::string(name) + ":");

  // With a configured server name, TLS talks to that name while the connection still goes to
  // the URL's host and the Host header still names it.
  if (!opt.serverName.empty() && p.scheme == "https" && !equalsIgnoreCase(opt.serverName, p.host)) {
    if (!hasHeader(p.headers, "Host"))
      ok = ok && appendLine(p.headerLines, "Host: " + (explicitPort ? joinHostPort(p.host, p.port) : p.host));
    const std::string connectTo = opt.serverName + ":" + p.port + ":" + p.host + ":" + p.port;
    p.connectToLines.reset(curl_slist_append(nullptr, connectTo.c_str()));  // the list keeps a copy
    ok = ok && p.connectToLines && curl_url_set(p.url.get(), CURLUPART_HOST, opt.serverName.c_str(), 0) == CURLUE_OK;
  }
  if (!ok) return urlError("out of memory");

  // A machine without any roots is told so, instead of failing every handshake.
  p.roots = opt.trustStore ? &*opt.trustStore : &systemTrustStore();
  if (p.scheme == "https" && !opt.tlsSkipVerify && opt.tlsCACert.empty() && !p.roots->found())
    return urlError("tls: failed to verify certificate: x509: no trusted root certificates found on this machine (looked for " +
                    p.roots->looked +
                    "); set SSL_CERT_FILE to a file of trusted PEM certificates, or give the data source its own CA certificate");
  return p;
}

// Sets every option of the transfer: connection and its limits, proxy, TLS trust and client
// certificate, method and body, and the callbacks that fill `received`. The first option libcurl
// refuses is the result.
CURLcode configureTransfer(CURL* easy, const HttpClientOptions& opt, CURLSH* share, const PreparedRequest& p,
                           const HttpRequest& request, Received& received, char* errorBuffer) {
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption o, auto v) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, o, v);
  };
  set(CURLOPT_CURLU, p.url.get());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, errorBuffer);
  set(CURLOPT_SHARE, share);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  // Named on every transfer, "" for none: left unset, libcurl would pick one from the environment
  // by rules of its own (ALL_PROXY, loopback proxied). An empty NOPROXY keeps it from reading
  // NO_PROXY as well.
  set(CURLOPT_PROXY, p.proxy.url.c_str());
  set(CURLOPT_NOPROXY, "");
  // A proxy's answer to CONNECT must not pass for the server's response headers.
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_HTTPHEADER, p.headerLines.get());
  set(CURLOPT_HEADERFUNCTION, &onHeader);
  set(CURLOPT_HEADERDATA, &received);
  set(CURLOPT_WRITEFUNCTION, &onBody);
  set(CURLOPT_WRITEDATA, &received);
  if (!hasHeader(p.headers, "Accept-Encoding")) set(CURLOPT_ACCEPT_ENCODING, "gzip");
  if (!opt.userAgent.empty() && !hasHeader(p.headers, "User-Agent")) set(CURLOPT_USERAGENT, opt.userAgent.c_str());
  if (p.connectToLines) set(CURLOPT_CONNECT_TO, p.connectToLines.get());

  if (p.timeout > 0ns) set(CURLOPT_TIMEOUT_MS, toMillis(p.timeout));
  // libcurl's connect phase covers resolving, TCP and TLS together.
  // Without a limit here libcurl would apply its own default of 300 s; "no limit" in the options
  // means the overall timeout alone bounds this phase.
  {
    const bool tls = p.scheme == "https";
    const bool limited = opt.dialTimeout > 0ns && (!tls || opt.tlsHandshakeTimeout > 0ns);
    const auto connectLimit = opt.dialTimeout + (tls ? opt.tlsHandshakeTimeout : 0ns);
    set(CURLOPT_CONNECTTIMEOUT_MS, limited ? toMillis(connectLimit) : 0x7fffffffL);
  }
  if (opt.keepAlive >= 0ns) {
    const long idle = opt.keepAlive == 0ns ? 15L : toSeconds(opt.keepAlive);
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_TCP_KEEPIDLE, idle);
    set(CURLOPT_TCP_KEEPINTVL, idle);
  }
  if (opt.expectContinueTimeout > 0ns) set(CURLOPT_EXPECT_100_TIMEOUT_MS, toMillis(opt.expectContinueTimeout));
  set(CURLOPT_MAXAGE_CONN, opt.idleConnTimeout > 0ns ? toSeconds(opt.idleConnTimeout) : 0x7fffffffL);

  // Which peers to trust, for the server and for an HTTPS proxy alike: Go checks both with the
  // same settings. A static build has no compiled-in CA path that fits every distribution, so the
  // system's roots are always named.
  struct TrustOptions {
    CURLoption verifyPeer, verifyHost, caBlob, caFile, caPath;
  };
  // Schannel (Windows) reads no CA directories and refuses the option, even to clear it.
  auto clearableCaPath = [&](CURLoption o, const char* path) {
    if (rc == CURLE_OK && (rc = curl_easy_setopt(easy, o, path)) == CURLE_NOT_BUILT_IN && path == nullptr) rc = CURLE_OK;
  };
  auto trust = [&](const TrustOptions& o) {
    set(o.verifyPeer, opt.tlsSkipVerify ? 0L : 1L);
    set(o.verifyHost, opt.tlsSkipVerify ? 0L : 2L);
    if (!opt.tlsCACert.empty()) {
      curl_blob ca{const_cast<char*>(opt.tlsCACert.data()), opt.tlsCACert.size(), CURL_BLOB_NOCOPY};
      set(o.caBlob, &ca);
      clearableCaPath(o.caPath, nullptr);
    } else if (!opt.tlsSkipVerify) {
      set(o.caFile, p.roots->caFile.empty() ? nullptr : p.roots->caFile.c_str());
      clearableCaPath(o.caPath, p.roots->caDirs.empty() ? nullptr : p.roots->caDirs.c_str());
    }
  };
  if (p.proxy.url.starts_with("https:")) {
    set(CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    trust({CURLOPT_PROXY_SSL_VERIFYPEER, CURLOPT_PROXY_SSL_VERIFYHOST, CURLOPT_PROXY_CAINFO_BLOB, CURLOPT_PROXY_CAINFO,
           CURLOPT_PROXY_CAPATH});
  }
  if (p.scheme == "https") {
    trust({CURLOPT_SSL_VERIFYPEER, CURLOPT_SSL_VERIFYHOST, CURLOPT_CAINFO_BLOB, CURLOPT_CAINFO, CURLOPT_CAPATH});
    if (!opt.tlsClientCert.empty() && !opt.tlsClientKey.empty()) {
      curl_blob cert{const_cast<char*>(opt.tlsClientCert.data()), opt.tlsClientCert.size(), CURL_BLOB_NOCOPY};
      curl_blob key{const_cast<char*>(opt.tlsClientKey.data()), opt.tlsClientKey.size(), CURL_BLOB_NOCOPY};
      set(CURLOPT_SSLCERT_BLOB, &cert);
      set(CURLOPT_SSLCERTTYPE, "PEM");
      set(CURLOPT_SSLKEY_BLOB, &key);
      set(CURLOPT_SSLKEYTYPE, "PEM");
    }
  }

  const std::string* body = request.body ? &*request.body : nullptr;
  static const std::string kEmpty;
  if (!body && (p.method == "POST" || p.method == "PUT" || p.method == "PATCH")) body = &kEmpty;  // Content-Length: 0
  if (p.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (body) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    set(CURLOPT_POSTFIELDS, body->data());
    if (p.method != "POST") set(CURLOPT_CUSTOMREQUEST, p.method.c_str());
  } else if (p.method != "GET") {
    set(CURLOPT_CUSTOMREQUEST, p.method.c_str());
  }
  return rc;
}

// Why a body that had begun failed, as Go's client says it (without the method and URL).
common::Error bodyFailure(CURL* easy, CURLcode rc, const Received& received, const char* errorBuffer) {
  if (received.outOfMemory()) return common::Error("out of memory reading the response body");
  if (rc == CURLE_OPERATION_TIMEDOUT)
    return common::Error("context deadline exceeded (Client.Timeout or context cancellation while reading body)");
  // A reset is named as Go names a failed read; a connection that just ends (libcurl's "partial
  // file", or TLS without its closing message) is Go's short read. Over TLS the recorded errno may
  // be a later one (the alert OpenSSL failed to send), so libcurl's text counts too.
  long osErrno = 0;
  char* ip = nullptr;
  long remotePort = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
  curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip);
  curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &remotePort);
  const bool reset = platform::errnoFromSocketError(static_cast<int>(osErrno)) == ECONNRESET || std::string_view(errorBuffer).find("reset by peer") != std::string_view::npos;
  if (rc == CURLE_RECV_ERROR && reset && ip != nullptr && *ip != 0)
    return common::Error("read tcp " + joinHostPort(ip, std::to_string(remotePort)) + ": read: " +
                         detail::errnoText(ECONNRESET));
  return common::Error("unexpected EOF");
}

// Why a transfer failed before any response came, in Go's words for the phase it failed in.
common::Error transferFailure(CURL* easy, CURLcode rc, const HttpClientOptions& opt, const PreparedRequest& p,
                              const char* errorBuffer, std::chrono::steady_clock::duration elapsed) {
  detail::TransportFailure f;
  f.curlCode = static_cast<int>(rc);
  f.curlMessage = errorBuffer[0] ? errorBuffer : curl_easy_strerror(rc);
  f.host = p.host;
  f.port = p.port;
  long osErrno = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
  f.osErrno = platform::errnoFromSocketError(static_cast<int>(osErrno));
  char* ip = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip) f.remoteIp = ip;
  curl_off_t connectTime = 0, appConnectTime = 0;
  curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connectTime);
  curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &appConnectTime);
  // libcurl names the phase that ran out of time ("Resolving timed out after ...").
  f.resolved = !f.curlMessage.starts_with("Resolving");
  f.connected = connectTime > 0;
  f.tlsDone = p.scheme != "https" || appConnectTime > 0;
  f.overallTimeoutHit = rc == CURLE_OPERATION_TIMEDOUT && p.timeout > 0ns && elapsed + 1ms >= p.timeout;
  curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &f.sslVerifyResult);
  if (!opt.serverName.empty()) f.host = opt.serverName;
  if (!p.proxy.direct()) {
    f.viaProxy = true;
    f.proxyHost = p.proxy.host;
    f.proxyPort = p.proxy.port;
    curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &f.proxyConnectStatus);
  }
  return p.urlError(detail::transportErrorText(f));
}

}  // namespace

common::Result<HttpResponse> HttpClient::send(const HttpRequest& request) const {
  const HttpClientOptions& opt = impl_->options;
  auto prepared = prepareRequest(opt, request);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  const PreparedRequest& p = *prepared;

  CurlEasy easyHolder(curl_easy_init());
  CURL* easy = easyHolder.get();
  if (!easy) return std::unexpected(p.urlError("out of memory"));
  char errorBuffer[CURL_ERROR_SIZE] = {};
  Received received(easy, static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(impl_->responseLimit), SIZE_MAX)));
  if (const CURLcode rc = configureTransfer(easy, opt, impl_->share.get(), p, request, received, errorBuffer);
      rc != CURLE_OK)
    return std::unexpected(p.urlError(std::string("libcurl: ") + curl_easy_strerror(rc)));

  const auto started = std::chrono::steady_clock::now();
  bool cancelled = false;
  // Given back when the exchange is over, with the connection it used in its cache.
  const detail::MultiPool::Lease multi = impl_->connections->take();
  if (!multi) return std::unexpected(p.urlError("out of memory"));
  const CURLcode rc = perform(multi.get(), easy, request.cancel, cancelled);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  if (cancelled) return std::unexpected(p.urlError(kCanceledText));

  if (rc != CURLE_OK && !received.headersDone) {
    if (received.outOfMemory()) return std::unexpected(p.urlError("out of memory reading the response headers"));
    return std::unexpected(transferFailure(easy, rc, opt, p, errorBuffer, elapsed));
  }
  HttpResponse response;
  response.status = received.status;
  response.statusText = std::move(received.statusText);
  response.headers = std::move(received.headers);
  response.body = received.body.take();
  if (rc == CURLE_OK) return response;
  const detail::BodyRefusal refusal = received.body.refusal();
  if (refusal == detail::BodyRefusal::kBomb) {
    response.bodyError = common::Error("the query service's answer inflates more than " +
                                       std::to_string(detail::kMaxInflation) +
                                       " times its compressed size; refused as a decompression bomb");
  } else if (refusal == detail::BodyRefusal::kOverBudget) {
    response.bodyError = common::Error(common::memory::budgetExceededText(common::memory::processBudget().limit()));
  } else if (refusal == detail::BodyRefusal::kTooLarge) {
    response.bodyTooLarge = true;
    response.bodyError = common::Error(detail::bodyTooLargeText(impl_->responseLimit));
    if (opt.log) {
      std::call_once(impl_->limitWarned, [&] {
        opt.log->warn("Response body exceeded the response limit; further ones are not logged",
                      {{"limit", impl_->responseLimit}, {"url", p.shownUrl}});
      });
    }
  } else {
    response.bodyError = bodyFailure(easy, rc, received, errorBuffer);
  }
  return response;
}

int64_t HttpClient::responseLimit() const { return impl_->responseLimit; }

int64_t parseResponseLimit(std::string_view text) {
  if (text.empty() || text.size() > 18) return 0;  // 18 digits always fit in int64_t
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::string basicAuthorization(std::string_view user, std::string_view password) {
  std::string plain;
  plain.reserve(user.size() + 1 + password.size());
  plain.append(user).append(":").append(password);
  std::string out = "Basic ";
  const size_t start = out.size();
  out.resize(start + 4 * ((plain.size() + 2) / 3) + 1);  // EVP_EncodeBlock writes a closing NUL
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + start),
                                reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  out.resize(start + static_cast<size_t>(n));
  cleanse(plain);
  return out;
}

std::string redactUrlPassword(std::string_view url) {
  const size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return std::string(url);
  const size_t authStart = schemeEnd + 3;
  const size_t authEnd = std::min(url.find_first_of("/?#", authStart), url.size());
  const size_t at = url.substr(0, authEnd).rfind('@');
  if (at == std::string_view::npos || at < authStart) return std::string(url);
  const size_t colon = url.substr(0, at).find(':', authStart);
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, colon + 1));
  return out.append("***").append(url.substr(at));
}

}  // namespace sdk
