#pragma once
// Starts a backend-plugin executable the way Grafana does and talks to it: the environment
// Grafana's plugin client gives it, the handshake line read from its stdout, gRPC over the Unix
// socket or loopback TCP port it names, and the Shutdown call that ends it.
//   auto plugin = tools::PluginProcess::launch({.executable = path});
//   auto health = (*plugin)->checkHealth(request);   // common::Result<sdk::CheckHealthResult>
//   auto status = (*plugin)->stop();                  // Shutdown, then the exit status
// PluginProcess: its calls may be made from many threads at once; launch/stop from one.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.h"
#include "sdk/host/data.h"
#include "sdk/host/diagnostics.h"
#include "sdk/host/resource.h"

namespace grpc {
class Channel;
}

namespace tools {

struct LaunchOptions {
  std::string executable;  // run under the command in ZK_TEST_EMULATOR when that is set
  // Added to (or replacing in) the environment after ours and the plugin client's variables;
  // a "NAME" without "=" removes NAME.
  std::vector<std::string> env;
  std::string grafanaVersion = "11.2.0";  // GF_VERSION
  std::string stderrPath;                 // where the plugin's stderr goes; empty: our stderr
  std::chrono::milliseconds startTimeout{60'000};
  std::chrono::milliseconds callTimeout{330'000};  // per call; a query may poll for minutes
};

// What the handshake line said.
struct Handshake {
  std::string line;  // as read, without its line feed
  int coreVersion = 0;
  int appVersion = 0;
  std::string network;  // "unix" or "tcp"
  std::string address;
};

// Parses a handshake line with the plugin client's rules. A TCP address must be on loopback.
common::Result<Handshake> parseHandshake(std::string_view line);

// The environment a plugin gets from Grafana: `base` (NAME=VALUE entries), then GF_VERSION,
// GF_EDITION and the plugin client's grafana_plugin_type, PLUGIN_MIN_PORT, PLUGIN_MAX_PORT and
// PLUGIN_PROTOCOL_VERSIONS, then `options.env`. A later entry for a name replaces an earlier one.
std::vector<std::string> pluginEnvironment(const std::vector<std::string>& base, const LaunchOptions& options);

// How one call may end early, as Grafana ends calls nobody waits for any more: its deadline, and a
// token whose stop request cancels it (gRPC CANCELLED).
struct CallControl {
  std::chrono::milliseconds timeout{0};  // zero: LaunchOptions::callTimeout
  std::stop_token cancel = {};
  // gRPC metadata sent with the call, as Grafana sends "traceparent" (keys in lower case).
  std::vector<std::pair<std::string, std::string>> metadata = {};
};

// Errors of gRPC calls read like Grafana shows them: "rpc error: code = Unknown desc = <message>".
class PluginProcess {
 public:
  // Starts the executable and completes the handshake. On failure the process has been reaped;
  // the error says why ("plugin exited before we could connect (exit status 1)", a bad line,
  // "timeout while waiting for plugin to start").
  static common::Result<std::unique_ptr<PluginProcess>> launch(const LaunchOptions& options);
  ~PluginProcess();  // kills the process if it still runs
  PluginProcess(const PluginProcess&) = delete;
  PluginProcess& operator=(const PluginProcess&) = delete;

  const Handshake& handshake() const { return handshake_; }
  pid_t pid() const { return pid_; }

  common::Result<sdk::QueryDataResponse> queryData(const sdk::QueryDataRequest& request,
                                                   const CallControl& control = {}) const;
  common::Result<sdk::CheckHealthResult> checkHealth(const sdk::CheckHealthRequest& request,
                                                     const CallControl& control = {}) const;
  // The plugin's metrics, in Prometheus' text format.
  common::Result<std::string> collectMetrics() const;
  // The first response message (a plugin may send more; later ones only add body bytes, which
  // are appended here).
  common::Result<sdk::CallResourceResponse> callResource(const sdk::CallResourceRequest& request,
                                                         const CallControl& control = {}) const;
  // The grpc.health.v1 status name of `service` ("SERVING", …).
  common::Result<std::string> healthCheck(const std::string& service) const;
  // Any unary method by full name ("/pluginv2.Stream/SubscribeStream"), with raw message bytes.
  common::Result<std::string> rawUnaryCall(const std::string& method, const std::string& request) const;

  // Stops the plugin as Grafana does: Shutdown (its outcome ignored), drop the connection, wait up
  // to `grace` for the exit, else SIGKILL. Gives the exit status, or an error when the process had
  // to be killed or died from a signal.
  common::Result<int> stop(std::chrono::milliseconds grace = std::chrono::seconds(2));
  // The exit status once the process ends within `timeout`.
  common::Result<int> waitForExit(std::chrono::milliseconds timeout);

 private:
  PluginProcess(pid_t pid, int stdoutFd, Handshake handshake, std::chrono::milliseconds callTimeout);
  common::Result<std::string> unary(const std::string& method, const std::string& request,
                                    const CallControl& control) const;
  void reap(int status);

  pid_t pid_;
  bool exited_ = false;
  int exitStatus_ = 0;  // raw waitpid status
  Handshake handshake_;
  std::chrono::milliseconds callTimeout_;
  std::shared_ptr<grpc::Channel> channel_;
  std::thread drain_;  // reads and drops the plugin's stdout after the handshake
};

}  // namespace tools
