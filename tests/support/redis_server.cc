/*
 * Starts a redis-server process for a test and ties its life to one object. start() picks a port,
 * makes a temporary directory, spawns the server with its settings on the command line and polls
 * until a connection succeeds. kill() ends and reaps the process, and the destructor calls it
 * before removing the directory. A pid_ of -1 means there is no process left to signal or reap.
 */
#include "support/redis_server.h"

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

extern char** environ;

namespace test {
namespace {

// A port the kernel just gave out on loopback: free unless another program takes it meanwhile.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = -1;
  // The address still has port 0, so bind makes the kernel choose one and getsockname reads it
  // back. On failure port stays -1, which start() turns into an error.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

common::Result<std::unique_ptr<RedisServer>> RedisServer::start(RedisServerOptions options) {
  const int port = options.port > 0 ? options.port : freePort();
  if (port <= 0) return common::fail("no free loopback port");
  char tmpl[] = "/tmp/zk-redis-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return common::fail("mkdtemp failed");
  const std::string dir = tmpl;
  const bool tls = !options.tlsCertFile.empty();
  std::vector<std::string> args = {"redis-server", "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
                                   "--dir", dir, "--logfile", dir + "/redis.log", "--protected-mode", "no"};
  if (tls) {
    // Port 0 turns the plain listener off; without it the server would open its default port as
    // well.
    for (const std::string& a : {std::string("--port"), std::string("0"), std::string("--tls-port"),
                                 std::to_string(port), std::string("--tls-cert-file"), options.tlsCertFile,
                                 std::string("--tls-key-file"), options.tlsKeyFile, std::string("--tls-auth-clients"),
                                 std::string("no")})
      args.push_back(a);
  } else {
    args.push_back("--port");
    args.push_back(std::to_string(port));
  }
  if (!options.password.empty()) {
    args.push_back("--requirepass");
    args.push_back(options.password);
  }
  // These pointers lead into the strings of args, so args must not change between here and the
  // spawn.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (const int rc = ::posix_spawnp(&pid, "redis-server", nullptr, nullptr, argv.data(), environ); rc != 0)
    return common::fail("cannot start redis-server (scripts/install-deps.sh installs it)");
  // The object owns the process before the wait begins, so the time-out return below kills and
  // reaps it through the destructor.
  std::unique_ptr<RedisServer> server(new RedisServer(pid, port, std::move(options), dir));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!accepts(port)) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // waitpid has already reaped the process and its number may be reused, so the destructor
      // must not signal it.
      server->pid_ = -1;
      return common::fail("redis-server exited at start; see " + dir + "/redis.log");
    }
    if (std::chrono::steady_clock::now() >= until) return common::fail("redis-server did not start in time");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return server;
}

std::string RedisServer::url() const {
  std::string url = options_.tlsCertFile.empty() ? "redis://" : "rediss://";
  if (!options_.password.empty()) url += ":" + options_.password + "@";
  return url + "127.0.0.1:" + std::to_string(port_);
}

void RedisServer::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  // Waiting avoids a zombie and means the listener is gone on return, so the port can be used for
  // a new server.
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

RedisServer::~RedisServer() {
  kill();
  // The overload with an error code does not throw on a failed removal, which would end the
  // program inside a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

}  // namespace test
