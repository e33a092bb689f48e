#pragma once
// Operating-system error numbers as the HTTP client reports them (libcurl's CURLINFO_OS_ERRNO),
// with one meaning and one text on every system: Windows socket errors (WSAECONNREFUSED, ...)
// become the errno values they stand for, and the texts are the GNU C library's ("Connection
// refused"), which Grafana's own plugins show on Linux.
// Stateless; safe from any thread.

namespace sdk::platform {

// The errno value for a socket error of this system (the same number on Linux).
int errnoFromSocketError(int error);

// The description of an errno value, or nullptr for one without a description.
const char* errnoDescription(int err);

}  // namespace sdk::platform
