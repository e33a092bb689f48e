#pragma once
// Small raw-socket servers on 127.0.0.1 for transport-failure tests: one that accepts and never
// answers, one that answers every connection with a plain-HTTP response, and a closed port.
//   test::SilentServer silent;  // silent.port()
// Each listener runs one thread until destroyed (FullBacklogListener none).

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace test {

// Listens on an ephemeral loopback port and runs `onClient` per accepted connection, on its own
// thread; the destructor closes the listener and every accepted socket, then joins.
class LoopbackListener {
 public:
  enum class Mode { Silent, PlainHttp, StallAfterHeaders };
  explicit LoopbackListener(Mode mode);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  void run();

  Mode mode_;
  int listenFd_ = -1;
  int wakeFd_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// Accepts connections and never sends a byte.
struct SilentServer : LoopbackListener {
  SilentServer() : LoopbackListener(Mode::Silent) {}
};
// Answers whatever arrives with "HTTP/1.1 400 Bad Request" and closes, as a plain HTTP server
// does when a TLS client greets it.
struct PlainHttpServer : LoopbackListener {
  PlainHttpServer() : LoopbackListener(Mode::PlainHttp) {}
};

// Answers the first bytes of a request with a 200 whose headers promise 100 bytes of body,
// sends "partial" and then keeps the connection open without sending more.
struct StallingServer : LoopbackListener {
  StallingServer() : LoopbackListener(Mode::StallAfterHeaders) {}
};

// A listener whose accept queue is full and never drained, so further connection attempts hang
// in the handshake until the client gives up: a connect time-out on loopback.
class FullBacklogListener {
 public:
  FullBacklogListener();
  ~FullBacklogListener();
  FullBacklogListener(const FullBacklogListener&) = delete;
  FullBacklogListener& operator=(const FullBacklogListener&) = delete;
  uint16_t port() const { return port_; }

 private:
  int listenFd_ = -1;
  int fillers_[4] = {-1, -1, -1, -1};
  uint16_t port_ = 0;
};

// A loopback port with nothing listening: bound once to learn a free number, then closed.
uint16_t closedLoopbackPort();

}  // namespace test
