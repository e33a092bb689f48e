#pragma once
// An HTTP forward proxy on 127.0.0.1 for proxy tests. "CONNECT host:port" opens a tunnel, and a
// request in absolute form ("GET http://host:port/path") is passed on in origin form with
// "Connection: close"; both go to one upstream port on 127.0.0.1 whatever host they name, so that
// tests can use names no resolver knows. It records every request it is given.
//   test::ForwardProxy proxy(service->port());      // proxy.url(): "http://127.0.0.1:<port>"
//   ... proxy.seen()[0].method == "CONNECT", proxy.seen()[0].target == "svc.test:8443"
// Thread-safe; one thread per connection, every one stopped and joined by the destructor.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace test {

struct ProxiedRequest {
  std::string method;  // "CONNECT", "GET", ...
  std::string target;  // as sent: "svc.test:8443" or "http://svc.test:8080/x"
  std::vector<std::pair<std::string, std::string>> headers;

  // The first value of `name` (any letter case), or empty text.
  std::string header(std::string_view name) const;
};

class ForwardProxy {
 public:
  // `refuseConnect`: when not 0, every CONNECT is answered with this status and no tunnel.
  explicit ForwardProxy(uint16_t upstreamPort, int refuseConnect = 0);
  ~ForwardProxy();
  ForwardProxy(const ForwardProxy&) = delete;
  ForwardProxy& operator=(const ForwardProxy&) = delete;

  uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<ProxiedRequest> seen() const;

 private:
  void acceptLoop();
  void serve(int client);
  void record(ProxiedRequest request);

  uint16_t upstreamPort_;
  int refuseConnect_;
  int listenFd_ = -1;
  int wakeFd_[2] = {-1, -1};  // written once, never read: wakes every thread for good
  uint16_t port_ = 0;
  mutable std::mutex mu_;  // guards seen_ and workers_
  std::vector<ProxiedRequest> seen_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace test
