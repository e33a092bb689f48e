// The HTTP client against a forward proxy of ours on loopback: which requests go through it, as
// the proxy variables say by Go's rules, and how failures on the way read.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "sdk/http/http_client.h"
#include "support/forward_proxy.h"
#include "support/socket_servers.h"
#include "tools/query_service/service.h"

namespace sdk {
namespace {

using tools::Endpoint;
using Vars = std::map<std::string, std::string>;

constexpr const char* kSubmitPath = "/api/storagedataaccess/v2/query";

ProxyEnvironment environment(const Vars& vars) {
  return proxyEnvironmentFrom([&](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  });
}

std::unique_ptr<tools::QueryService> startService(tools::ServiceOptions options) {
  // Names besides 127.0.0.1 and localhost that requests use: svc.test is known to no resolver,
  // so it is reached through a proxy only; svc.localhost libcurl puts on loopback itself.
  options.certificateNames = {"svc.test", "svc.localhost"};
  auto svc = tools::QueryService::start(std::move(options));
  if (!svc) ADD_FAILURE() << svc.error().text();
  return svc ? std::move(*svc) : nullptr;
}

std::shared_ptr<const HttpClient> makeClient(HttpClientOptions options) {
  auto c = HttpClient::create(std::move(options));
  if (!c) ADD_FAILURE() << c.error().text();
  return c ? *c : nullptr;
}

TEST(HttpClientProxy, SendsHttpsThroughTheProxyTheEnvironmentNames) {
  auto svc = startService({});
  ASSERT_TRUE(svc);
  test::ForwardProxy proxy(static_cast<uint16_t>(svc->port()));
  test::ForwardProxy other(static_cast<uint16_t>(svc->port()));
  const std::string port = std::to_string(svc->port());
  struct Case {
    const char* name;
    Vars vars;
    const char* host;
    bool viaProxy;
    std::string proxyAuthorization = {};
  };
  const std::string proxyPort = std::to_string(proxy.port());
  const Case cases[] = {
      {"HTTPS_PROXY", {{"HTTPS_PROXY", proxy.url()}}, "svc.test", true},
      {"credentials for the proxy", {{"HTTPS_PROXY", "http://user:pa%3Ass@127.0.0.1:" + proxyPort}}, "svc.test", true,
       basicAuthorization("user", "pa:ss")},
      {"https_proxy", {{"https_proxy", proxy.url()}}, "svc.test", true},
      {"HTTPS_PROXY before https_proxy", {{"HTTPS_PROXY", proxy.url()}, {"https_proxy", other.url()}}, "svc.test", true},
      {"a proxy without a scheme", {{"HTTPS_PROXY", "127.0.0.1:" + proxyPort}}, "svc.test", true},
      {"NO_PROXY for another port", {{"HTTPS_PROXY", proxy.url()}, {"NO_PROXY", "svc.localhost:1"}}, "svc.localhost", true},
      {"NO_PROXY names the host", {{"HTTPS_PROXY", proxy.url()}, {"NO_PROXY", "svc.localhost"}}, "svc.localhost", false},
      {"no_proxy names its domain", {{"HTTPS_PROXY", proxy.url()}, {"no_proxy", ".localhost"}}, "svc.localhost", false},
      {"NO_PROXY=*", {{"HTTPS_PROXY", proxy.url()}, {"NO_PROXY", "*"}}, "svc.localhost", false},
      {"a loopback address", {{"HTTPS_PROXY", proxy.url()}}, "127.0.0.1", false},
      {"localhost", {{"HTTPS_PROXY", proxy.url()}}, "localhost", false},
      {"ALL_PROXY and HTTP_PROXY are not for https",
       {{"ALL_PROXY", proxy.url()}, {"all_proxy", proxy.url()}, {"HTTP_PROXY", proxy.url()}}, "svc.localhost", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = proxy.seen().size();
    HttpClientOptions o;
    o.tlsCACert = svc->caPem();
    o.proxyEnvironment = environment(c.vars);
    auto client = makeClient(o);
    ASSERT_TRUE(client);
    svc->enqueue(Endpoint::Submit, {200, "ok"});
    auto r = client->send({.method = "POST", .url = "https://" + std::string(c.host) + ":" + port + kSubmitPath,
                           .body = std::string("q")});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->body, "ok");

    const auto seen = proxy.seen();
    EXPECT_TRUE(other.seen().empty());
    if (!c.viaProxy) {
      EXPECT_EQ(seen.size(), before);
      continue;
    }
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().method, "CONNECT");
    EXPECT_EQ(seen.back().target, c.host + (":" + port));
    EXPECT_EQ(seen.back().header("Proxy-Authorization"), c.proxyAuthorization);
  }
}

// An http:// host through a proxy: the request, Basic credentials and account path included, goes
// to the proxy as Go sends it. Over plain http they cross every hop in clear anyway.
TEST(HttpClientProxy, SendsHttpInAbsoluteFormToTheProxyWithItsCredentials) {
  tools::ServiceOptions plain;
  plain.plainHttp = true;
  auto svc = startService(plain);
  ASSERT_TRUE(svc);
  test::ForwardProxy proxy(static_cast<uint16_t>(svc->port()));
  const std::string port = std::to_string(svc->port());
  struct Case {
    const char* name;
    Vars vars;
    const char* host;
    bool viaProxy;
  };
  const Case cases[] = {
      {"HTTP_PROXY", {{"HTTP_PROXY", proxy.url()}}, "svc.test", true},
      {"http_proxy", {{"http_proxy", proxy.url()}}, "svc.test", true},
      {"HTTPS_PROXY is not for http", {{"HTTPS_PROXY", proxy.url()}}, "svc.localhost", false},
      {"a loopback address", {{"HTTP_PROXY", proxy.url()}}, "127.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = proxy.seen().size();
    auto client = makeClient({.proxyEnvironment = environment(c.vars), .basicAuth = HttpBasicAuth{"key", "secret"}});
    ASSERT_TRUE(client);
    svc->enqueue(Endpoint::Submit, {200, "ok"});
    const std::string url = "http://" + std::string(c.host) + ":" + port + kSubmitPath;
    auto r = client->send({.method = "POST", .url = url, .body = std::string("q")});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->body, "ok");
    EXPECT_EQ(svc->requests().back().path, kSubmitPath);

    const auto seen = proxy.seen();
    if (!c.viaProxy) {
      EXPECT_EQ(seen.size(), before);
      continue;
    }
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().method, "POST");
    EXPECT_EQ(seen.back().target, url);
    EXPECT_EQ(seen.back().header("Authorization"), basicAuthorization("key", "secret"));
  }
}

TEST(HttpClientProxy, WordsProxyFailuresLikeGoWithoutThePassword) {
  const uint16_t closed = test::closedLoopbackPort();
  test::ForwardProxy refusing(test::closedLoopbackPort(), 407);
  struct Case {
    const char* name;
    Vars vars;
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {"nothing listens at the proxy", {{"HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(closed)}},
       "https://svc.test/q",
       "Post \"https://svc.test/q\": proxyconnect tcp: dial tcp 127.0.0.1:" + std::to_string(closed) +
           ": connect: connection refused"},
      {"nothing listens at an HTTPS proxy", {{"HTTPS_PROXY", "https://127.0.0.1:" + std::to_string(closed)}},
       "https://svc.test/q",
       "Post \"https://svc.test/q\": proxyconnect tcp: dial tcp 127.0.0.1:" + std::to_string(closed) +
           ": connect: connection refused"},
      {"the proxy refuses the tunnel", {{"HTTPS_PROXY", refusing.url()}}, "https://svc.test/q",
       "Post \"https://svc.test/q\": Proxy Authentication Required"},
      {"a scheme no proxy speaks", {{"HTTPS_PROXY", "ftp://user:secret@127.0.0.1:21"}}, "https://svc.test/q",
       R"(Post "https://svc.test/q": invalid proxy address "ftp://user:***@127.0.0.1:21": unsupported protocol scheme "ftp")"},
      {"an http proxy under CGI", {{"HTTP_PROXY", refusing.url()}, {"REQUEST_METHOD", "POST"}}, "http://svc.test/q",
       R"(Post "http://svc.test/q": refusing to use HTTP_PROXY value in CGI environment; see golang.org/s/cgihttpproxy)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = makeClient({.proxyEnvironment = environment(c.vars)});
    ASSERT_TRUE(client);
    auto r = client->send({.method = "POST", .url = c.url});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
  EXPECT_EQ(refusing.seen().size(), 1u);
}

}  // namespace
}  // namespace sdk
