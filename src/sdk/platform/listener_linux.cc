/*
 * Probes loopback ports, claims socket file names and sets a socket file's group, using plain
 * POSIX calls.
 */
#include "sdk/platform/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace sdk::platform {

bool servesUnixSocket() { return true; }

bool loopbackPortFree(int port, std::string& error) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // as the gRPC listener will
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A refused bind returns false with `error` untouched, which tells a port that is taken from a
  // socket that could not be opened.
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return bound;
}

int claimFileName(const std::string& path) {
  // O_EXCL makes an existing file, or even a dangling symlink, fail with EEXIST instead of being
  // opened and then removed.
  const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  ::close(fd);
  ::unlink(path.c_str());
  return 0;
}

std::string restrictToGroup(const std::string& path, const std::string& name) {
  gid_t gid = 0;
  char* end = nullptr;
  const unsigned long number = std::strtoul(name.c_str(), &end, 10);
  // Only a name that is a number to its end counts as an id: "1000" is gid 1000, "1000a" is looked
  // up as a group.
  if (!name.empty() && end && *end == '\0') {
    gid = static_cast<gid_t>(number);
  } else {
    const struct group* g = ::getgrnam(name.c_str());
    if (!g) return "PLUGIN_UNIX_SOCKET_GROUP: no group \"" + name + "\"";
    gid = g->gr_gid;
  }
  // An owner of -1 leaves the user unchanged. The group changes first, so the former group never
  // gets the 0660 access.
  if (::chown(path.c_str(), static_cast<uid_t>(-1), gid) != 0 || ::chmod(path.c_str(), 0660) != 0) {
    return "couldn't give the socket to group \"" + name + "\": " + std::strerror(errno);
  }
  return {};
}

void removeFile(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace sdk::platform
