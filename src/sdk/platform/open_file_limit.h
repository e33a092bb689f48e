#pragma once
// Every query in flight holds a connection, and a busy Grafana has more of them at once than the
// soft limit of 1,024 open files most Linux systems start processes with; Go programs raise it to
// the hard limit at start, and so do we. Windows has no such limit on sockets: nothing to do.

#include <optional>
#include <string>

namespace sdk::platform {

struct OpenFileLimitFailure {
  std::string soft;   // the limit that stays
  std::string error;  // the system's reason
};

// Empty when the limit was raised or needed no raising.
std::optional<OpenFileLimitFailure> raiseOpenFileLimit();

}  // namespace sdk::platform
