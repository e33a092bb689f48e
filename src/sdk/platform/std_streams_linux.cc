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
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

bool writeToStdout(std::string_view data) { return writeAll(STDOUT_FILENO, data); }
bool writeToStderr(std::string_view data) { return writeAll(STDERR_FILENO, data); }

void discardStdout() {
  if (const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) {
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
}

}  // namespace sdk::platform
