/*
 * A listener's single thread polls its wake pipe, its listening socket and the connections that
 * still await an answer, so one slow client does not block another. The mode decides whether a
 * connection is answered and closed, answered in part, or parked in silence. The full-backlog
 * listener needs no thread, because it works by never accepting.
 */
#include "support/socket_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace test {
namespace {

int bindLoopback(uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname then reports. Tests running side by
  // side therefore don't compete for a fixed number.
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

LoopbackListener::LoopbackListener(Mode mode) : mode_(mode) {
  listenFd_ = bindLoopback(port_);
  if (::listen(listenFd_, 16) != 0 || ::pipe2(wakeFd_, O_CLOEXEC) != 0) std::abort();
  thread_ = std::thread([this] { run(); });
}

LoopbackListener::~LoopbackListener() {
  const char byte = 0;
  (void)!::write(wakeFd_[1], &byte, 1);
  thread_.join();
  ::close(listenFd_);
  ::close(wakeFd_[0]);
  ::close(wakeFd_[1]);
}

void LoopbackListener::run() {
  std::vector<int> waiting;  // connections whose request has not been answered yet
  std::vector<int> held;     // connections kept open without another byte
  for (;;) {
    // Rebuilt every round because waiting changes. Held connections are left out: their input is
    // ignored, and they stay open until the loop ends.
    std::vector<pollfd> fds = {{wakeFd_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
    for (int c : waiting) fds.push_back({c, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents) break;
    if (fds[1].revents & POLLIN) {
      const int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        ++accepted_;
        (mode_ == Mode::Silent ? held : waiting).push_back(c);
      }
    }
    // Indexes 0 and 1 are the wake pipe and the listener. A connection accepted just above is not
    // in fds yet and gets its turn in the next round.
    for (size_t i = 2; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      const int c = fds[i].fd;
      // Removed up front because each path below either closes the socket or moves it to held;
      // left here, a closed number would be polled again.
      std::erase(waiting, c);
      char buf[4096];
      if (::read(c, buf, sizeof buf) <= 0) {
        ::close(c);
        continue;
      }
      if (mode_ == Mode::StallAfterHeaders) {
        // The body sent is 7 of the promised 100 bytes, so the client keeps waiting for 93 more.
        // The size minus 1 leaves out the terminating NUL.
        static constexpr char kStart[] = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial";
        (void)!::write(c, kStart, sizeof kStart - 1);
        held.push_back(c);
        continue;
      }
      static constexpr char kAnswer[] =
          "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: 11\r\n\r\n"
          "bad request";
      (void)!::write(c, kAnswer, sizeof kAnswer - 1);
      ::shutdown(c, SHUT_RDWR);
      ::close(c);
    }
  }
  for (int c : waiting) ::close(c);
  for (int c : held) ::close(c);
}

FullBacklogListener::FullBacklogListener() {
  listenFd_ = bindLoopback(port_);
  if (::listen(listenFd_, 0) != 0) std::abort();
  // The kernel queues backlog + 1 finished handshakes; these fill the queue so later SYNs are
  // dropped and the client's connect waits.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port_);
  for (int& fd : fillers_) {
    // Non-blocking, so connect returns at once even for fillers whose handshake cannot finish.
    // With backlog 0 the queue has one place, and four attempts overfill it. They stay open until
    // the destructor runs.
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
}

FullBacklogListener::~FullBacklogListener() {
  for (int fd : fillers_) ::close(fd);
  ::close(listenFd_);
}

uint16_t closedLoopbackPort() {
  uint16_t port = 0;
  // The socket is bound but never put into listening state, so the port has accepted no connection
  // before its number is returned.
  const int fd = bindLoopback(port);
  ::close(fd);
  return port;
}

}  // namespace test
