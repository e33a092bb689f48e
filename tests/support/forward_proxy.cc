/*
 * Each accepted connection gets a worker thread that reads one request head, records it, then
 * either answers with an error or joins the client to a fresh upstream connection. The head is
 * parsed once, and everything after it moves as raw bytes until both directions end. The wake pipe
 * is shared by every poll loop here: the destructor writes one byte that nobody reads, so the pipe
 * stays readable and each loop sees it whenever it next polls.
 */
#include "support/forward_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace test {
namespace {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  // Setting bit 0x20 folds ASCII letters, so 'A' (0x41) becomes 'a' (0x61), while '-' (0x2D)
  // already has the bit. The size test comes first because std::equal is given no end for b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x | 0x20) == (y | 0x20);
         });
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished peer into
    // an error return; without it SIGPIPE would end the test process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

int connectUpstream(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Reads up to the blank line that ends a request head; false when the client goes away, the
// proxy stops, or the head grows past reason.
bool readHead(int fd, int wakeFd, std::string& buffer, size_t& headEnd) {
  for (;;) {
    // The search covers the whole buffer each time, so a blank line split across two reads is
    // still found. Bytes read past headEnd stay in the buffer for the caller to forward.
    if (const size_t end = buffer.find("\r\n\r\n"); end != std::string::npos) {
      headEnd = end + 4;
      return true;
    }
    if (buffer.size() > 64 * 1024) return false;
    pollfd fds[] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    // The timeout is infinite, so an idle client holds its thread here until data, a hangup or the
    // wake byte arrives.
    if (::poll(fds, 2, -1) < 0 || fds[1].revents) return false;
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

// Copies bytes both ways until both sides have finished or the proxy stops.
void relay(int a, int b, int wakeFd) {
  bool aOpen = true, bOpen = true;
  while (aOpen || bOpen) {
    // poll skips negative descriptors and leaves their revents at 0, so a finished direction drops
    // out without shifting the indexes used below.
    pollfd fds[] = {{aOpen ? a : -1, POLLIN, 0}, {bOpen ? b : -1, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0 || fds[2].revents) return;
    for (int i = 0; i < 2; ++i) {
      if (!fds[i].revents) continue;
      const int from = i == 0 ? a : b, to = i == 0 ? b : a;
      char chunk[16 * 1024];
      const ssize_t n = ::read(from, chunk, sizeof chunk);
      // End of input or a failed write ends this direction alone: the receiver is told that no
      // more will come, while the opposite direction may still carry a reply. The n <= 0 test must
      // stay first, since casting a negative n would give a huge length.
      if (n <= 0 || !writeAll(to, std::string_view(chunk, static_cast<size_t>(n)))) {
        ::shutdown(to, SHUT_WR);
        (i == 0 ? aOpen : bOpen) = false;
      }
    }
  }
}

}  // namespace

std::string ProxiedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (equalsIgnoreCase(key, name)) return value;
  return {};
}

ForwardProxy::ForwardProxy(uint16_t upstreamPort, int refuseConnect)
    : upstreamPort_(upstreamPort), refuseConnect_(refuseConnect) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::listen(listenFd_, 16) != 0 ||
      ::pipe2(wakeFd_, O_CLOEXEC) != 0) {
    std::abort();
  }
  // bind was given port 0, so the kernel chose one and getsockname put it in addr. The thread
  // starts last because acceptLoop uses both the listening socket and the wake pipe.
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

ForwardProxy::~ForwardProxy() {
  // The wake byte must precede the joins, as the threads may be blocked in poll. The descriptors
  // are closed after the joins, so no thread can poll a closed or reused number.
  const char byte = 0;
  (void)!::write(wakeFd_[1], &byte, 1);
  acceptor_.join();
  for (std::thread& t : workers_) t.join();  // the acceptor has stopped adding to workers_
  ::close(listenFd_);
  ::close(wakeFd_[0]);
  ::close(wakeFd_[1]);
}

std::vector<ProxiedRequest> ForwardProxy::seen() const {
  std::lock_guard lock(mu_);
  return seen_;
}

void ForwardProxy::record(ProxiedRequest request) {
  std::lock_guard lock(mu_);
  seen_.push_back(std::move(request));
}

void ForwardProxy::acceptLoop() {
  for (;;) {
    pollfd fds[] = {{listenFd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // Held while the worker is added. A worker that starts at once and reaches record() just waits
    // until this iteration releases the lock.
    std::lock_guard lock(mu_);
    workers_.emplace_back([this, client] {
      serve(client);
      ::close(client);
    });
  }
}

void ForwardProxy::serve(int client) {
  std::string buffer;
  size_t headEnd = 0;
  if (!readHead(client, wakeFd_[0], buffer, headEnd)) return;
  // Leaves out the blank line, so the last header has no "\r\n" after it; the std::min calls below
  // turn that failed search into "up to the end". The views point into buffer, which must not
  // change while they are in use.
  const std::string_view head(buffer.data(), headEnd - 4);

  ProxiedRequest request;
  const size_t lineEnd = std::min(head.find("\r\n"), head.size());
  const std::string_view line = head.substr(0, lineEnd);
  const size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return;
  request.method = line.substr(0, sp1);
  request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string forwardedHead;
  for (std::string_view rest = lineEnd < head.size() ? head.substr(lineEnd + 2) : std::string_view(); !rest.empty();) {
    const size_t end = std::min(rest.find("\r\n"), rest.size());
    const std::string_view h = rest.substr(0, end);
    rest = end < rest.size() ? rest.substr(end + 2) : std::string_view();
    const size_t colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = h.substr(colon + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    const std::string_view name = h.substr(0, colon);
    request.headers.emplace_back(name, value);
    // Hop-by-hop headers stay here; the upstream gets one exchange per connection.
    if (!equalsIgnoreCase(name, "Proxy-Connection") && !equalsIgnoreCase(name, "Proxy-Authorization") &&
        !equalsIgnoreCase(name, "Connection"))
      forwardedHead.append(h).append("\r\n");
  }
  const bool tunnel = request.method == "CONNECT";
  std::string originForm;
  if (!tunnel) {
    // "http://host:port/path?q" becomes "/path?q".
    const size_t authority = request.target.find("://");
    const size_t path = authority == std::string::npos ? 0 : request.target.find('/', authority + 3);
    originForm = path == std::string::npos ? "/" : request.target.substr(path);
  }
  // Recorded before any reply or upstream attempt, so refused and 502 requests are in seen() by
  // the time the client gets its answer. It passes a copy because request is still needed below.
  record(request);

  if (tunnel && refuseConnect_ != 0) {
    writeAll(client, "HTTP/1.1 " + std::to_string(refuseConnect_) + " Refused\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  const int upstream = connectUpstream(upstreamPort_);
  if (upstream < 0) {
    writeAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  bool ok = true;
  if (tunnel) {
    // A CONNECT head is meant for the proxy alone, so upstream gets none of it, just the bytes
    // that follow.
    ok = writeAll(client, "HTTP/1.1 200 Connection established\r\n\r\n");
  } else {
    ok = writeAll(upstream, request.method + " " + originForm + " HTTP/1.1\r\n" + forwardedHead + "Connection: close\r\n\r\n");
  }
  // Whatever the client sent after the head (a request body) goes on as it is.
  if (ok && headEnd < buffer.size()) ok = writeAll(upstream, std::string_view(buffer).substr(headEnd));
  if (ok) relay(client, upstream, wakeFd_[0]);
  ::close(upstream);
}

}  // namespace test
