/*
 * Runs HttpClient against real servers on loopback and checks both sides of an exchange: what the
 * caller gets back and what the server received. Most tests start the query service, enqueue its
 * answers, build a client that trusts its CA, send, and then read the recorded requests. Transport
 * failures come from small socket servers or an isolated network, and client certificates from a
 * TLS server defined here. Most error texts are compared in full, so a change of wording in the
 * client shows up here. The setup helpers return null after reporting a failure, so a test has to
 * assert on their result before using it.
 */
#include "sdk/http/http_client.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <iostream>
#include <stop_token>
#include <thread>

#include "support/isolated_network.h"
#include "support/socket_servers.h"
#include "tools/query_service/service.h"

namespace sdk {
namespace {

using namespace std::chrono_literals;
using tools::Endpoint;

constexpr const char* kSubmitPath = "/api/storagedataaccess/v2/query";

// Returns a value, so it can't use the ASSERT macros, which return void; it records the failure
// and hands back null for the caller to assert on.
std::unique_ptr<tools::QueryService> startService(tools::ServiceOptions options = {}) {
  auto svc = tools::QueryService::start(std::move(options));
  if (!svc) ADD_FAILURE() << svc.error().text();
  return svc ? std::move(*svc) : nullptr;
}

// For options that are expected to work. Tests of refused options call HttpClient::create
// themselves, because here a refusal counts as a test failure.
std::shared_ptr<const HttpClient> makeClient(HttpClientOptions options) {
  auto c = HttpClient::create(std::move(options));
  if (!c) ADD_FAILURE() << c.error().text();
  return c ? *c : nullptr;
}

// The service's certificate is not signed by a system root, so a client with default options
// refuses it; its own CA has to be passed in.
HttpClientOptions trusting(const tools::QueryService& svc) {
  HttpClientOptions o;
  o.tlsCACert = svc.caPem();
  return o;
}

// The colon is encoded too, so empty credentials still give one byte. The inputs cover both
// paddings: "a:" is two bytes and ends in one "=", "ab:c" is four and ends in two. The last row
// has bytes above 0x7F and needs "/" from the standard alphabet, which the URL variant would write
// as "_".
TEST(BasicAuthorization, EncodesUserAndPasswordInPaddedBase64) {
  EXPECT_EQ(basicAuthorization("", ""), "Basic Og==");
  EXPECT_EQ(basicAuthorization("a", ""), "Basic YTo=");
  EXPECT_EQ(basicAuthorization("ab", "c"), "Basic YWI6Yw==");
  EXPECT_EQ(basicAuthorization("key", "secret"), "Basic a2V5OnNlY3JldA==");
  EXPECT_EQ(basicAuthorization("\xff\xfe", "\x01"), "Basic //46AQ==");
}

TEST(HttpClient, SendsMethodBodyAndHeadersAsGivenAndReadsTheWholeAnswer) {
  auto svc = startService();
  ASSERT_TRUE(svc);
  // Answers are handed out in the order they were enqueued, one per request, which is how "third"
  // below is matched to the request without a body.
  svc->enqueue(Endpoint::Submit, {201, R"({"queryId":"q1"})"});
  svc->enqueue(Endpoint::Submit, {200, "second"});
  svc->enqueue(Endpoint::Submit, {200, "third"});
  auto client = makeClient(trusting(*svc));
  ASSERT_TRUE(client);

  auto r = client->send({.method = "POST", .url = svc->url() + kSubmitPath, .headers = {{"X-Trace", "t1"}},
                         .body = std::string("events\n| take 5")});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->statusText, "201 Created");
  EXPECT_EQ(r->body, R"({"queryId":"q1"})");
  EXPECT_FALSE(r->bodyError);

  // The body is optional, so an empty string and no body at all are different inputs; on the wire
  // both have to look the same.
  auto emptyBody = client->send({.method = "POST", .url = svc->url() + kSubmitPath, .body = std::string()});
  ASSERT_TRUE(emptyBody) << emptyBody.error().text();
  auto noBody = client->send({.method = "POST", .url = svc->url() + kSubmitPath});
  ASSERT_TRUE(noBody) << noBody.error().text();
  EXPECT_EQ(noBody->body, "third");

  const auto seen = svc->requests();
  // Stops the test here if a request is missing, since the checks below index into the list.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, "events\n| take 5");
  EXPECT_EQ(seen[0].header("X-Trace"), "t1");
  // Nothing of libcurl's own making that Go's client would not send.
  for (const char* absent : {"Accept", "Content-Type", "Expect", "Authorization", "User-Agent"}) {
    SCOPED_TRACE(absent);
    EXPECT_EQ(seen[0].header(absent), "");
  }
  // A POST with nothing to send still announces a length of zero, whether its body was empty or
  // absent.
  EXPECT_EQ(seen[1].header("Content-Length"), "0");
  EXPECT_EQ(seen[2].header("Content-Length"), "0");
}

TEST(HttpClient, ReturnsEveryStatusAsAResponseAndFollowsNoRedirect) {
  auto svc = startService();
  ASSERT_TRUE(svc);
  svc->enqueue(Endpoint::Status, {204, ""});
  // Following this redirect could not go unnoticed: names under .invalid never resolve, so the
  // send would fail instead of returning the 302.
  svc->enqueue(Endpoint::Status, {302, "moved", {{"Location", "https://elsewhere.invalid/"}}});
  svc->enqueue(Endpoint::Status, {503, "down", {{"Content-Type", "text/plain"}}});
  auto client = makeClient(trusting(*svc));
  ASSERT_TRUE(client);
  struct Want {
    int status;
    const char* text;
    const char* body;
  };
  for (const Want& w : {Want{204, "204 No Content", ""}, Want{302, "302 Found", "moved"},
                        Want{503, "503 Service Unavailable", "down"}}) {
    SCOPED_TRACE(w.text);
    // With an id after the submit path the request is served from the Status queue, so the answers
    // come back in the order of the table.
    auto r = client->send({.method = "GET", .url = svc->url() + kSubmitPath + "/q1"});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, w.status);
    EXPECT_EQ(r->statusText, w.text);
    EXPECT_EQ(r->body, w.body);
  }
  // Three sends, three requests: neither the 302 nor the 503 led to a second attempt.
  EXPECT_EQ(svc->requests().size(), 3u);
}

TEST(HttpClient, AddsBasicAuthUnlessTheRequestHasItsOwnAndLetsConfiguredHeadersWin) {
  auto svc = startService();
  ASSERT_TRUE(svc);
  HttpClientOptions o = trusting(*svc);
  // The colon in the password must survive as it is: the encoded text is "user:pa:ss", where the
  // first colon is the separator.
  o.basicAuth = HttpBasicAuth{"user", "pa:ss"};
  o.headers = {{"X-Api-Key", "configured"}};
  auto client = makeClient(o);
  ASSERT_TRUE(client);
  const std::string url = svc->url() + kSubmitPath;
  // The two names differ only in case and must count as one header, with the configured value
  // replacing the one in the request.
  ASSERT_TRUE(client->send({.method = "POST", .url = url, .headers = {{"x-api-key", "from request"}}}));
  // Authorization goes the other way round: the request's own value beats the configured basic
  // auth.
  ASSERT_TRUE(client->send({.method = "POST", .url = url, .headers = {{"Authorization", "Basic b3du"}}}));
  const auto seen = svc->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("Authorization"), "Basic dXNlcjpwYTpzcw==");
  EXPECT_EQ(seen[0].header("X-Api-Key"), "configured");
  // Looking up one value would not reveal a second copy sent in the other spelling, so both
  // spellings are counted.
  EXPECT_EQ(std::count_if(seen[0].headers.begin(), seen[0].headers.end(),
                          [](const auto& h) { return h.first == "X-Api-Key" || h.first == "x-api-key"; }),
            1);
  EXPECT_EQ(seen[1].header("Authorization"), "Basic b3du");
}

TEST(HttpClient, RefusesRequestsThatCannotBeSentSafelyBeforeConnecting) {
  auto svc = startService();
  ASSERT_TRUE(svc);
  auto client = makeClient(trusting(*svc));
  ASSERT_TRUE(client);
  const std::string url = svc->url() + kSubmitPath;
  struct Case {
    const char* name;
    HttpRequest request;
    std::string error;
  };
  // A line break in a value would end that header on the wire and begin another. The method row
  // alone expects no verb and URL in front of its error. In the last row the display URL replaces
  // the real one in the text, so 12345 doesn't appear, and the password in it is still masked.
  const Case cases[] = {
      {"line break in a header value", {.method = "POST", .url = url, .headers = {{"X-Bad", "a\r\nInjected: 1"}}},
       "Post \"" + url + "\": net/http: invalid header field value for \"X-Bad\""},
      {"space in a header name", {.method = "POST", .url = url, .headers = {{"Bad Name", "v"}}},
       "Post \"" + url + "\": net/http: invalid header field name \"Bad Name\""},
      {"bad method", {.method = "BAD METHOD", .url = url}, "net/http: invalid method \"BAD METHOD\""},
      {"other scheme", {.method = "GET", .url = "ftp://files.example/x"}, R"(Get "ftp://files.example/x": unsupported protocol scheme "ftp")"},
      {"no scheme", {.method = "POST", .url = "/api/storagedataaccess/v2/query"},
       R"(Post "/api/storagedataaccess/v2/query": unsupported protocol scheme "")"},
      {"password masked and display URL used",
       {.method = "GET", .url = "ftp://u:secret@h/12345", .displayUrl = "ftp://u:secret@h/accountID"},
       R"(Get "ftp://u:***@h/accountID": unsupported protocol scheme "ftp")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = client->send(c.request);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
  EXPECT_TRUE(svc->requests().empty());
}

TEST(HttpClient, VerifiesTheServerUnlessToldToSkipIt) {
  auto svc = startService();
  ASSERT_TRUE(svc);
  const std::string url = svc->url() + kSubmitPath;

  // Default options check against the system's roots, which don't include the signer of the
  // service's certificate.
  auto systemRoots = makeClient({});
  ASSERT_TRUE(systemRoots);
  auto r = systemRoots->send({.method = "POST", .url = url});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Post \"" + url + "\": tls: failed to verify certificate: x509: certificate signed by unknown authority");

  HttpClientOptions skip;
  skip.tlsSkipVerify = true;
  skip.serverName = "wrong.example";  // not checked either
  auto skipping = makeClient(skip);
  ASSERT_TRUE(skipping);
  EXPECT_TRUE(skipping->send({.method = "POST", .url = url}));

  // A server name replaces the URL's host in the certificate check, not in the Host header.
  HttpClientOptions named = trusting(*svc);
  named.serverName = "wrong.example";
  auto naming = makeClient(named);
  ASSERT_TRUE(naming);
  r = naming->send({.method = "POST", .url = url});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Post \"" + url + "\": tls: failed to verify certificate: x509: certificate is not valid for wrong.example");
  named.serverName = "localhost";
  auto localhost = makeClient(named);
  ASSERT_TRUE(localhost);
  // Must succeed before back() is read, or the last recorded request would be the earlier one from
  // the client that skips verification.
  ASSERT_TRUE(localhost->send({.method = "POST", .url = url}));
  EXPECT_EQ(svc->requests().back().header("Host"), "127.0.0.1:" + std::to_string(svc->port()));
}

TEST(HttpClient, RefusesTlsMaterialThatDoesNotParse) {
  // Two identities, so that the last row can pair a certificate and a key that each parse but
  // don't belong together.
  auto a = tools::makeSelfSignedIdentity();
  auto b = tools::makeSelfSignedIdentity();
  ASSERT_TRUE(a && b);
  struct Case {
    const char* name;
    HttpClientOptions o;
    const char* error;
  };
  const Case cases[] = {
      {"CA", {.tlsCACert = "not a pem"}, "failed to parse TLS CA PEM certificate"},
      {"client certificate", {.tlsClientCert = "x", .tlsClientKey = a->keyPem}, "tls: failed to find any PEM data in certificate input"},
      {"client key", {.tlsClientCert = a->certPem, .tlsClientKey = "x"}, "tls: failed to find any PEM data in key input"},
      {"key of another certificate", {.tlsClientCert = a->certPem, .tlsClientKey = b->keyPem}, "tls: private key does not match public key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The material is checked when the client is made, so a bad PEM shows up here and not at the
    // first send.
    auto client = HttpClient::create(c.o);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().text(), c.error);
  }
  // A certificate without its key (or a key without its certificate) is not used, not refused.
  EXPECT_TRUE(HttpClient::create({.tlsClientCert = "x"}));
}

// A server that demands a client certificate issued by `clientCa`.
struct ClientCertServer {
  httplib::SSLServer server;
  int port = 0;
  std::thread thread;

  // Giving the server a store of client CAs makes it require a client certificate in the
  // handshake. The thread captures this, so the object has to stay where it was built.
  ClientCertServer(X509* cert, EVP_PKEY* key, X509_STORE* clientCas) : server(cert, key, clientCas) {
    server.Post("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
    // Binding happens before the thread starts, so the port is known when the constructor returns;
    // a failed bind leaves it negative, which the test checks.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
  }
  ~ClientCertServer() {
    // stop() only takes effect on a running server.
    for (int i = 0; i < 5000 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Has to come before the join, because the thread stays in listen_after_bind until the server
    // stops. The wait above is bounded, at 5000 steps of 1 ms or a little more, so a server that
    // never came up doesn't hang the test.
    server.stop();
    thread.join();
  }
};

// Returns null when the text holds no certificate; otherwise the caller owns the result and frees
// it with X509_free.
X509* parseCert(const std::string& pem) {
  // The BIO reads straight from the string without copying it, so the string has to outlive the
  // parse.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return x;
}

// The counterpart of parseCert for a private key, to be freed with EVP_PKEY_free. With no password
// callback or password it is meant for unencrypted PEM.
EVP_PKEY* parseKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return k;
}

// A self-signed client certificate (the stand-in's own identities are for servers only).
std::pair<std::string, std::string> makeClientIdentity() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // X.509 counts versions from zero, so 2 means version 3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  // Valid from an hour ago to an hour ahead, so a test run falls well inside the period.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test client"), -1, -1, 0);
  // Issuer and subject are the same name, which lets this certificate also stand as its own CA in
  // the server's store.
  X509_set_issuer_name(cert, name);
  // The signature covers the fields set above, so signing has to come after them.
  X509_sign(cert, key, EVP_sha256());
  BIO* certBio = BIO_new(BIO_s_mem());
  BIO* keyBio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(certBio, cert);
  // No cipher is given, so the key is written unencrypted and can be loaded without a password.
  PEM_write_bio_PrivateKey(keyBio, key, nullptr, nullptr, 0, nullptr, nullptr);
  auto text = [](BIO* b) {
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, which isn't null-terminated: the text is copied
    // by length, and before the BIOs are freed.
    const long n = BIO_get_mem_data(b, &data);
    return std::string(data, static_cast<size_t>(n));
  };
  std::pair<std::string, std::string> out{text(certBio), text(keyBio)};
  BIO_free(certBio);
  BIO_free(keyBio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

TEST(HttpClient, PresentsTheClientCertificateFromMemory) {
  auto server = tools::makeSelfSignedIdentity();
  ASSERT_TRUE(server);
  const auto [clientCert, clientKey] = makeClientIdentity();
  X509* serverCert = parseCert(server->certPem);
  EVP_PKEY* serverKey = parseKey(server->keyPem);
  X509_STORE* clientCas = X509_STORE_new();
  X509* clientCa = parseCert(clientCert);
  // The store takes its own reference to the certificate, so the local one is released right
  // after.
  X509_STORE_add_cert(clientCas, clientCa);
  X509_free(clientCa);
  ClientCertServer svc(serverCert, serverKey, clientCas);  // takes the store
  // The server's TLS context holds its own references to the certificate and key. The store was
  // handed over, so it is not freed here.
  X509_free(serverCert);
  EVP_PKEY_free(serverKey);
  ASSERT_GT(svc.port, 0);
  const std::string url = "https://127.0.0.1:" + std::to_string(svc.port) + "/";

  auto anonymous = makeClient({.tlsCACert = server->certPem});
  ASSERT_TRUE(anonymous);
  // This client trusts the server's certificate and differs from the next one only in having no
  // certificate to present, so that is what makes it fail.
  EXPECT_FALSE(anonymous->send({.method = "POST", .url = url}));

  auto withCert = makeClient({.tlsCACert = server->certPem, .tlsClientCert = clientCert, .tlsClientKey = clientKey});
  ASSERT_TRUE(withCert);
  auto r = withCert->send({.method = "POST", .url = url});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, "hello");
}

// Each transport condition, produced for real, carries the phrase the error mappings look for.
TEST(HttpClient, WordsTransportFailuresOnLoopbackWithGoPhrases) {
  const uint16_t closed = test::closedLoopbackPort();
  test::SilentServer silent;
  test::PlainHttpServer plain;
  struct Case {
    const char* name;
    std::string url;
    HttpClientOptions options;
    std::string error;
  };
  const std::string silentUrl = "https://127.0.0.1:" + std::to_string(silent.port()) + "/q";
  const std::string plainUrl = "https://127.0.0.1:" + std::to_string(plain.port()) + "/q";
  const std::string closedUrl = "https://127.0.0.1:" + std::to_string(closed) + "/q";
  // The URLs are built beforehand because their ports are picked at run time and the same text
  // appears in both the request and the expected error.
  const Case cases[] = {
      {"refused", closedUrl, {}, "Post \"" + closedUrl + "\": dial tcp 127.0.0.1:" + std::to_string(closed) + ": connect: connection refused"},
      {"no answer within the overall timeout", silentUrl, {.timeout = 200ms},
       "Post \"" + silentUrl + "\": net/http: timeout awaiting response headers (Client.Timeout exceeded while awaiting headers)"},
      {"plain HTTP server", plainUrl, {}, "Post \"" + plainUrl + "\": http: server gave HTTP response to HTTPS client"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = makeClient(c.options);
    ASSERT_TRUE(client);
    auto r = client->send({.method = "POST", .url = c.url, .body = std::string("events | take 1")});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST(HttpClient, WordsAConnectTimeoutAsAnIoTimeout) {
  test::FullBacklogListener full;
  const std::string url = "http://127.0.0.1:" + std::to_string(full.port()) + "/q";
  // The dial limit is far below the overall one, 200 ms against 5 s, so it is the connect phase
  // that runs out and the error speaks of dialing, not of awaiting headers.
  auto client = makeClient({.timeout = 5s, .dialTimeout = 200ms});
  ASSERT_TRUE(client);
  auto r = client->send({.method = "GET", .url = url});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Get \"" + url + "\": dial tcp 127.0.0.1:" + std::to_string(full.port()) + ": i/o timeout");
}

TEST(HttpClient, KeepsWhatArrivedWhenTheBodyStalls) {
  test::StallingServer stalling;
  auto client = makeClient({.timeout = 300ms});
  ASSERT_TRUE(client);
  auto r = client->send({.method = "GET", .url = "http://127.0.0.1:" + std::to_string(stalling.port()) + "/"});
  // The status and headers came in before the timeout, so the send counts as a success; the cut
  // shows up in bodyError next to the bytes already received. A caller that looks at the status
  // alone would take "partial" for the whole body.
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "partial");
  ASSERT_TRUE(r->bodyError);
  EXPECT_EQ(r->bodyError->text(), "context deadline exceeded (Client.Timeout or context cancellation while reading body)");
}

// Name resolution and unreachable addresses, in a network namespace with only loopback, so no
// packet (DNS included) can leave the machine.
TEST(HttpClient, WordsUnresolvableAndUnreachableHostsWithGoPhrases) {
  // The results leave the lambda as text, one line per host, and are compared outside it; if no
  // client can be made, its error takes the place of the lines and fails the comparison.
  const auto out = test::runInIsolatedNetwork([] {
    std::string lines;
    auto client = HttpClient::create({.timeout = 5s});
    if (!client) return client.error().text();
    for (std::string host : {"nosuchhost.invalid", test::kUnreachableHost, test::kUnroutedHost}) {
      auto r = (*client)->send({.method = "POST", .url = "https://" + host + "/q"});
      lines += (r ? std::string("ok") : r.error().text()) + "\n";
    }
    return lines;
  });
  if (!out) GTEST_SKIP() << "cannot make a network namespace here";
  EXPECT_EQ(*out,
            "Post \"https://nosuchhost.invalid/q\": dial tcp: lookup nosuchhost.invalid: no such host\n"
            "Post \"https://192.0.2.7/q\": dial tcp 192.0.2.7:443: connect: no route to host\n"
            "Post \"https://198.51.100.7/q\": dial tcp 198.51.100.7:443: connect: network is unreachable\n");
}

// Many threads on one client against a service that keeps connections open, some of their
// requests cancelled from another thread while they run: each thread's exchanges reuse a
// connection, and the cancelled ones end as such. (The ThreadSanitizer build runs this against
// an instrumented libcurl.)
TEST(HttpClient, ServesManyThreadsAtOnceOnConnectionsItKeeps) {
  tools::ServiceOptions options;
  options.keepAlive = true;
  auto svc = startService(std::move(options));
  ASSERT_TRUE(svc);
  constexpr int kThreads = 8, kEach = 100, kCancelEvery = 10;
  auto client = makeClient(trusting(*svc));
  ASSERT_TRUE(client);
  // Outcomes are counted in the threads and judged after the joins; the counters are atomic
  // because all the threads add to them.
  std::atomic<int> good{0}, cancelled{0}, wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, since the loop changes it while the threads run; the
    // rest is captured by reference and lives until they are joined.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        HttpRequest request{.method = "POST", .url = svc->url() + kSubmitPath, .body = std::string("events | take 1")};
        std::stop_source source;
        std::jthread canceller;
        // Each thread cancels 10 of its 100 requests, at an offset of its own: thread 3 at 3, 13,
        // 23 and so on. Of the others, the even ones carry a token that is never stopped and the
        // odd ones carry none.
        if (i % kCancelEvery == t % kCancelEvery) {
          request.cancel = source.get_token();
          canceller = std::jthread([source]() mutable { source.request_stop(); });  // races the exchange
        } else if (i % 2 == 0) {
          request.cancel = source.get_token();  // could be cancelled, never is
        }
        auto r = client->send(request);
        if (r && r->status == 200) {
          // The exchange may win the race against the stop, so a full answer is good even when its
          // token has been stopped.
          ++good;
        } else if (!r && request.cancel.stop_requested() && r.error().text().ends_with(kCanceledText)) {
          ++cancelled;
        } else {
          // Lands here if a request fails without having been stopped, fails with another text, or
          // returns another status.
          ++wrong;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // 8 threads times 100 requests, one in 10 stopped, gives 80. At least 720 must therefore
  // succeed, and more do when a stop comes too late.
  constexpr int kCancels = kThreads * kEach / kCancelEvery;
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(good.load() + cancelled.load(), kThreads * kEach);
  EXPECT_GE(good.load(), kThreads * kEach - kCancels);
  // One connection per thread, and another after each exchange cut off midway.
  const size_t connections = svc->connections();
  // At most 8 + 80 = 88. It is an upper bound because a stop that comes before the exchange starts
  // or after it ends costs no connection.
  EXPECT_LE(connections, static_cast<size_t>(kThreads + kCancels));
  std::cout << "[figures] " << kThreads << " threads x " << kEach << " requests (" << cancelled.load()
            << " cancelled): " << svc->requests().size() << " requests on " << connections << " connections\n";
}

}  // namespace
}  // namespace sdk
