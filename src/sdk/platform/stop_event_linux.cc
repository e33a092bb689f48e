#include "sdk/platform/stop_event.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

namespace sdk::platform {
namespace {

// A signal handler may only write a byte to a pipe; the write end is process-wide because the
// handler can reach nothing else.
std::atomic<int> gStopFd{-1};
struct sigaction gPrevious {};

void writeStopByte(int fd) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);  // a full pipe already means "stop"
}

void onTerminate(int) {
  const int fd = gStopFd.load();
  if (fd >= 0) writeStopByte(fd);
}

}  // namespace

StopEvent::StopEvent() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) fds[0] = fds[1] = -1;
  handles_[0] = fds[0];
  handles_[1] = fds[1];
}

StopEvent::~StopEvent() {
  for (long long fd : handles_) {
    if (fd >= 0) ::close(static_cast<int>(fd));
  }
}

bool StopEvent::ok() const { return handles_[0] >= 0; }

void StopEvent::notify() const { writeStopByte(static_cast<int>(handles_[1])); }

void StopEvent::wait() const {
  pollfd p{static_cast<int>(handles_[0]), POLLIN, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

StopOnTermination::StopOnTermination(const StopEvent& stop) {
  gStopFd.store(static_cast<int>(stop.handles_[1]));
  struct sigaction sa {};
  sa.sa_handler = onTerminate;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, &gPrevious);
}

StopOnTermination::~StopOnTermination() {
  ::sigaction(SIGTERM, &gPrevious, nullptr);
  gStopFd.store(-1);
}

void ignoreInterrupt() { std::signal(SIGINT, SIG_IGN); }

}  // namespace sdk::platform
