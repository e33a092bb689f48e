/*
 * Sends bytes straight to the standard descriptors with write(2), so no stdio buffer sits in
 * between. The two blocking writers share one loop, while the non-waiting one makes a single
 * attempt and leaves stderr non-blocking afterwards.
 */
#include "sdk/platform/std_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace sdk::platform {
namespace {

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // A signal came before any byte was written, so the same range is tried again.
      if (errno == EINTR) continue;
      return false;
    }
    // If 4 of 10 bytes were taken, the next pass sends the other 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

bool writeToStdout(std::string_view data) { return writeAll(STDOUT_FILENO, data); }
bool writeToStderr(std::string_view data) { return writeAll(STDERR_FILENO, data); }

void writeToStderrWithoutWaiting(std::string_view data) {
  // The descriptor is ours alone (Grafana holds the pipe's other end); the process ends next.
  const int flags = ::fcntl(STDERR_FILENO, F_GETFL);
  if (flags >= 0) ::fcntl(STDERR_FILENO, F_SETFL, flags | O_NONBLOCK);
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, data.data(), data.size());
}

void discardStdout() {
  if (const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) {
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
}

}  // namespace sdk::platform
