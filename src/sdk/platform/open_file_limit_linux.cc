/*
 * Raises the soft limit on open files to the hard limit, which needs no privilege.
 */
#include "sdk/platform/open_file_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace sdk::platform {

std::optional<OpenFileLimitFailure> raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return std::nullopt;
  // Kept because the next line overwrites it, and a failure reports the limit still in force.
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return OpenFileLimitFailure{std::to_string(before), std::strerror(errno)};
  return std::nullopt;
}

}  // namespace sdk::platform
