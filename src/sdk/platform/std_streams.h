#pragma once
// The process's standard output and error as raw byte streams: the handshake line goes to
// stdout, the log lines to stderr, each written whole and unchanged (no "\r\n" on Windows).
// Safe from any thread; each call is one write loop.

#include <string_view>

namespace sdk::platform {

// false when the stream is closed or broken.
bool writeToStdout(std::string_view data);
bool writeToStderr(std::string_view data);
// One write to stderr that does not wait for room in the pipe (what does not fit is lost), for a
// last line on the way out while another thread may be stuck writing there. On Windows, whose
// anonymous pipes have no such write, it is writeToStderr.
void writeToStderrWithoutWaiting(std::string_view data);

// Points stdout at the null device, so nothing written later reaches the host's pipe.
void discardStdout();

}  // namespace sdk::platform
