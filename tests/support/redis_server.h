#pragma once
// A real redis-server (Debian's package) for tests: started on a free loopback port with nothing
// saved to disk, stopped when the object goes (or on kill(), as a crash would).
//   auto redis = test::RedisServer::start({.password = "pw"});
//   setenv("GF_PLUGIN_RESULT_CACHE_URL", (*redis)->url().c_str(), 1);
// One thread at a time.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

#include "common/error.h"

namespace test {

struct RedisServerOptions {
  int port = 0;  // 0: a free one (another: to start a server again where a killed one was)
  std::string password{};  // not empty: requirepass
  // TLS only (no plain port): the server's certificate and key files, PEM.
  std::string tlsCertFile{}, tlsKeyFile{};
};

class RedisServer {
 public:
  // Starts it and waits until it accepts connections on its port (at most 10 s).
  static common::Result<std::unique_ptr<RedisServer>> start(RedisServerOptions options = {});
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  int port() const { return port_; }
  // redis:// or rediss:// on 127.0.0.1 and the port, with the password when there is one.
  std::string url() const;
  // Ends the server at once (SIGKILL) and reaps it.
  void kill();

 private:
  RedisServer(pid_t pid, int port, RedisServerOptions options, std::filesystem::path dir)
      : pid_(pid), port_(port), options_(std::move(options)), dir_(std::move(dir)) {}
  pid_t pid_;
  int port_;
  RedisServerOptions options_;
  std::filesystem::path dir_;
};

}  // namespace test
