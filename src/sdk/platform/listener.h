#pragma once
// Where a plugin serves its host: Grafana's own plugins listen on a Unix socket on Linux and on
// TCP 127.0.0.1 on Windows, and the host's client accepts either anywhere.
// Stateless; safe from any thread.

#include <string>

namespace sdk::platform {

// Whether to try a Unix socket before TCP.
bool servesUnixSocket();

// Whether 127.0.0.1:port can be bound now (it is released again at once). `error` is set when
// no socket could be opened at all.
bool loopbackPortFree(int port, std::string& error);

// Creates `path` as a new file only this user can use, then removes it: the name is then ours
// for a socket. Returns 0, or the errno value.
int claimFileName(const std::string& path);

// Hands the socket file to a group (a name or a numeric id) and makes it 0660; an error text
// when that fails.
std::string restrictToGroup(const std::string& path, const std::string& group);

// Removes a file, quietly when it is gone.
void removeFile(const std::string& path);

}  // namespace sdk::platform
