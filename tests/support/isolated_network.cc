/*
 * The work is split over a fork: the child moves into a new network namespace, runs the function
 * and sends its text through a pipe, while the parent collects it and checks the exit status.
 * Since the namespace is changed in the child alone, the test process keeps its normal network.
 */
#include "support/isolated_network.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace test {
namespace {

bool setUpNamespace() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // A new namespace starts with loopback down. The current flags are read first so that adding
  // IFF_UP keeps the others.
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;

  // A reject route is what an "unreachable" route is to the kernel.
  rtentry rt{};
  auto* dst = reinterpret_cast<sockaddr_in*>(&rt.rt_dst);
  dst->sin_family = AF_INET;
  ::inet_pton(AF_INET, "192.0.2.0", &dst->sin_addr);
  auto* mask = reinterpret_cast<sockaddr_in*>(&rt.rt_genmask);
  mask->sin_family = AF_INET;
  ::inet_pton(AF_INET, "255.255.255.0", &mask->sin_addr);
  rt.rt_flags = RTF_UP | RTF_REJECT;
  char dev[] = "lo";
  rt.rt_dev = dev;
  ok = ok && ::ioctl(s, SIOCADDRT, &rt) == 0;
  ::close(s);
  return ok;
}

}  // namespace

std::optional<std::string> runInIsolatedNetwork(const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    ::close(fds[0]);
    // _exit skips the exit handlers and stdio flushing inherited from the parent, which would
    // otherwise run twice.
    if (!setUpNamespace()) ::_exit(3);
    const std::string out = fn();
    size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) ::_exit(4);
      done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  // Drained before waitpid: a child with more text than the pipe holds would block in write while
  // the parent waited for it. The loop ends once the write end is closed everywhere, which is why
  // the parent closed its own copy.
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

}  // namespace test
