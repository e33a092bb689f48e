#include "sdk/http/proxy_env.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace sdk {
namespace {

using Vars = std::map<std::string, std::string>;

ProxyEnvironment environment(const Vars& vars) {
  return proxyEnvironmentFrom([&](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  });
}

struct Case {
  const char* name;
  Vars vars;
  const char* scheme;
  const char* host;
  const char* port;
  std::string want;  // the proxy URL, "" for direct, or "error: <text>"
};

void check(const Case& c) {
  SCOPED_TRACE(c.name);
  auto route = proxyFor(environment(c.vars), c.scheme, c.host, c.port);
  const std::string got = route ? route->url : "error: " + route.error().text();
  EXPECT_EQ(got, c.want);
}

const std::string kCgi = "error: refusing to use HTTP_PROXY value in CGI environment; see golang.org/s/cgihttpproxy";

TEST(ProxyFor, TakesTheVariableOfTheUrlsSchemeUpperCaseFirst) {
  const Case cases[] = {
      {"HTTPS_PROXY for https", {{"HTTPS_PROXY", "http://upper:1"}}, "https", "svc.example", "443", "http://upper:1"},
      {"https_proxy when HTTPS_PROXY is unset", {{"https_proxy", "http://lower:1"}}, "https", "svc.example", "443", "http://lower:1"},
      {"HTTPS_PROXY before https_proxy", {{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:1"}}, "https",
       "svc.example", "443", "http://upper:1"},
      {"an empty HTTPS_PROXY counts as unset", {{"HTTPS_PROXY", ""}, {"https_proxy", "http://lower:1"}}, "https",
       "svc.example", "443", "http://lower:1"},
      {"HTTP_PROXY before http_proxy", {{"HTTP_PROXY", "http://upper:1"}, {"http_proxy", "http://lower:1"}}, "http",
       "svc.example", "80", "http://upper:1"},
      {"http_proxy when HTTP_PROXY is unset", {{"http_proxy", "http://lower:1"}}, "http", "svc.example", "80", "http://lower:1"},
      {"https ignores the http variables", {{"HTTP_PROXY", "http://p:1"}, {"http_proxy", "http://p:1"}}, "https",
       "svc.example", "443", ""},
      {"http ignores the https variables", {{"HTTPS_PROXY", "http://p:1"}, {"https_proxy", "http://p:1"}}, "http",
       "svc.example", "80", ""},
      {"ALL_PROXY is never read (https)", {{"ALL_PROXY", "http://p:1"}, {"all_proxy", "http://p:1"}}, "https",
       "svc.example", "443", ""},
      {"ALL_PROXY is never read (http)", {{"ALL_PROXY", "http://p:1"}, {"all_proxy", "http://p:1"}}, "http",
       "svc.example", "80", ""},
      {"nothing set", {}, "https", "svc.example", "443", ""},
      // A CGI client's "Proxy:" header arrives as HTTP_PROXY; Go refuses instead of using it.
      {"CGI: an http proxy refuses the request", {{"HTTP_PROXY", "http://p:1"}, {"REQUEST_METHOD", "GET"}}, "http",
       "svc.example", "80", kCgi},
      {"CGI: lower case too, before the loopback rule", {{"http_proxy", "http://p:1"}, {"REQUEST_METHOD", "GET"}},
       "http", "127.0.0.1", "80", kCgi},
      {"CGI: https is unaffected", {{"HTTPS_PROXY", "http://p:1"}, {"REQUEST_METHOD", "GET"}}, "https", "svc.example",
       "443", "http://p:1"},
      {"CGI: without an http proxy nothing fails", {{"REQUEST_METHOD", "GET"}}, "http", "svc.example", "80", ""},
      {"an empty REQUEST_METHOD is no CGI", {{"HTTP_PROXY", "http://p:1"}, {"REQUEST_METHOD", ""}}, "http",
       "svc.example", "80", "http://p:1"},
  };
  for (const Case& c : cases) check(c);
}

TEST(ProxyFor, NeverProxiesLocalhostOrLoopbackAddresses) {
  const Vars proxy = {{"HTTPS_PROXY", "http://p:1"}};
  const Case cases[] = {
      {"localhost", proxy, "https", "localhost", "443", ""},
      {"localhost in capitals", proxy, "https", "LocalHost", "443", ""},
      {"127.0.0.1", proxy, "https", "127.0.0.1", "8443", ""},
      {"anywhere in 127/8", proxy, "https", "127.8.9.10", "443", ""},
      {"::1 in brackets", proxy, "https", "[::1]", "443", ""},
      {"::1 bare", proxy, "https", "::1", "443", ""},
      {"IPv4-mapped loopback", proxy, "https", "[::ffff:127.0.0.1]", "443", ""},
      {"a name under localhost is a name like any other", proxy, "https", "svc.localhost", "443", "http://p:1"},
      {"the unspecified address is not loopback", proxy, "https", "0.0.0.0", "443", "http://p:1"},
      {"another private address", proxy, "https", "10.0.0.1", "443", "http://p:1"},
  };
  for (const Case& c : cases) check(c);
}

TEST(ProxyFor, SkipsWhatNoProxyNames) {
  auto with = [](const char* noProxy) { return Vars{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", noProxy}}; };
  const std::string via = "http://p:1";
  const Case cases[] = {
      {"* alone", with("*"), "https", "svc.example", "443", ""},
      {"* among others", with("a.example, *"), "https", "svc.example", "443", ""},
      {"a domain matches itself", with("svc.example"), "https", "svc.example", "443", ""},
      {"a domain matches its subdomains", with("example.com"), "https", "api.eu.example.com", "443", ""},
      {"a domain does not match another that ends like it", with("example.com"), "https", "badexample.com", "443", via},
      {"a leading dot: subdomains only", with(".example.com"), "https", "example.com", "443", via},
      {"a leading dot matches a subdomain", with(".example.com"), "https", "api.example.com", "443", ""},
      {"*. is a leading dot", with("*.example.com"), "https", "example.com", "443", via},
      {"*. matches a subdomain", with("*.example.com"), "https", "api.example.com", "443", ""},
      {"letter case and spaces do not matter", with(" , Example.COM ,"), "https", "API.example.com", "443", ""},
      {"an address matches that address", with("10.1.2.3"), "https", "10.1.2.3", "443", ""},
      {"an address is not a prefix", with("10.1.2.3"), "https", "10.1.2.30", "443", via},
      {"an address matches no name", with("10.1.2.3"), "https", "svc.example", "443", via},
      {"a range matches an address in it", with("10.0.0.0/8"), "https", "10.200.1.1", "443", ""},
      {"a range does not match an address outside", with("10.0.0.0/8"), "https", "11.0.0.1", "443", via},
      {"a range matches no name", with("10.0.0.0/8"), "https", "10.example", "443", via},
      {"an IPv6 range", with("2001:db8::/32"), "https", "[2001:db8::5]", "443", ""},
      {"an IPv6 address with a port", with("[2001:db8::5]:443"), "https", "[2001:db8::5]", "443", ""},
      {"an IPv6 address bare", with("2001:db8::5"), "https", "[2001:db8::5]", "8443", ""},
      {"a port restricts a domain", with("svc.example:8443"), "https", "svc.example", "443", via},
      {"the port that is named", with("svc.example:8443"), "https", "svc.example", "8443", ""},
      {"a port restricts an address", with("10.1.2.3:8443"), "https", "10.1.2.3", "443", via},
      {"an address on the port that is named", with("10.1.2.3:8443"), "https", "10.1.2.3", "8443", ""},
      {"a port with no host is ignored", with(":443"), "https", "svc.example", "443", via},
      {"the scheme's default port counts", with("svc.example:443"), "https", "svc.example", "443", ""},
      {"no_proxy when NO_PROXY is unset", {{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "svc.example"}}, "https",
       "svc.example", "443", ""},
      {"NO_PROXY before no_proxy", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "other.example"}, {"no_proxy", "svc.example"}},
       "https", "svc.example", "443", via},
  };
  for (const Case& c : cases) check(c);
}

TEST(ProxyFor, CompletesTheProxyValueAndRefusesUnknownSchemes) {
  auto https = [](const char* value) { return Vars{{"HTTPS_PROXY", value}}; };
  const Case cases[] = {
      {"no scheme means http", https("proxy.corp:3128"), "https", "svc.example", "443", "http://proxy.corp:3128"},
      // libcurl would take 1080 for an http proxy without a port; Go takes the scheme's.
      {"no scheme, no port", https("proxy.corp"), "https", "svc.example", "443", "http://proxy.corp:80"},
      {"http without a port", https("http://proxy.corp"), "https", "svc.example", "443", "http://proxy.corp:80"},
      {"https without a port", https("https://proxy.corp"), "https", "svc.example", "443", "https://proxy.corp:443"},
      {"scheme in capitals", https("HTTPS://proxy.corp:8443/"), "https", "svc.example", "443", "https://proxy.corp:8443"},
      // Go's SOCKS5 dialer hands the server's name to the proxy, which is libcurl's socks5h.
      {"socks5 resolves at the proxy", https("socks5://sox:1081"), "https", "svc.example", "443", "socks5h://sox:1081"},
      {"socks5h", https("socks5h://sox"), "https", "svc.example", "443", "socks5h://sox:1080"},
      {"credentials are kept for the proxy", https("http://us%40r:p%3Ass@proxy.corp:3128"), "https", "svc.example", "443",
       "http://us%40r:p%3Ass@proxy.corp:3128"},
      {"credentials without a scheme", https("user:pw@proxy.corp:3128"), "https", "svc.example", "443",
       "http://user:pw@proxy.corp:3128"},
      {"an IPv6 proxy", https("http://[::1]:3128"), "https", "svc.example", "443", "http://[::1]:3128"},
      {"an unknown scheme, its password masked", https("ftp://user:secret@proxy.corp:21"), "https", "svc.example", "443",
       R"(error: invalid proxy address "ftp://user:***@proxy.corp:21": unsupported protocol scheme "ftp")"},
      {"socks4 is not taken", https("socks4://proxy.corp"), "https", "svc.example", "443",
       R"(error: invalid proxy address "socks4://proxy.corp": unsupported protocol scheme "socks4")"},
      {"no host", https("http://:3128"), "https", "svc.example", "443",
       R"(error: invalid proxy address "http://:3128": no host part in the URL)"},
      {"a bad value is no matter when the host goes direct", {{"HTTPS_PROXY", "ftp://proxy.corp"}, {"NO_PROXY", "*"}},
       "https", "svc.example", "443", ""},
  };
  for (const Case& c : cases) check(c);
}

}  // namespace
}  // namespace sdk
