#include "sdk/host/serve.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "sdk/host/background_tasks.h"
#include "sdk/host/handshake.h"
#include "sdk/host/instance_manager.h"
#include "sdk/host/protocol.h"
#include "sdk/host/tsan_options.h"
#include "sdk/metrics/metrics.h"
#include "sdk/platform/listener.h"
#include "sdk/platform/open_file_limit.h"
#include "sdk/platform/std_streams.h"
#include "sdk/platform/stop_event.h"

namespace sdk {
namespace {

constexpr int kMaxReceiveBytes = 16 << 20;  // what Grafana's own plugins accept

std::string_view env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string_view(v) : std::string_view();
}

struct Listening {
  std::unique_ptr<grpc::Server> server;
  std::string network;  // "unix" or "tcp"
  std::string address;  // socket path or 127.0.0.1:port
};

std::unique_ptr<grpc::Server> startServer(const std::string& uri, const ProtocolHandlers& handlers,
                                          const Logger& logger, const PluginServicesOptions& options, int* selectedPort,
                                          std::vector<std::unique_ptr<grpc::Service>>& services) {
  services = makePluginServices(handlers, logger, options);
  grpc::ServerBuilder builder;
  builder.SetMaxReceiveMessageSize(kMaxReceiveBytes);
  // Without this, a TCP port some other process already holds with SO_REUSEPORT could be shared.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddListeningPort(uri, grpc::InsecureServerCredentials(), selectedPort);
  for (auto& s : services) builder.RegisterService(s.get());
  return builder.BuildAndStart();
}

common::Result<Listening> startListening(const ProtocolHandlers& handlers, const Logger& logger,
                                         const PluginServicesOptions& options,
                                         std::vector<std::unique_ptr<grpc::Service>>& services) {
  // Grafana's own plugins listen on a Unix socket on Linux; TCP on loopback is accepted too and
  // is the fallback when no socket can be made (unwritable or too deep a directory). On Windows
  // TCP is the only way.
  if (platform::servesUnixSocket()) {
    std::string_view dir = env("PLUGIN_UNIX_SOCKET_DIR");
    if (dir.empty()) dir = env("TMPDIR");
    if (dir.empty()) dir = "/tmp";
    auto path = reserveSocketPath(dir);
    if (path) {
      auto server = startServer("unix:" + *path, handlers, logger, options, nullptr, services);
      if (server) {
        if (const std::string_view group = env("PLUGIN_UNIX_SOCKET_GROUP"); !group.empty()) {
          if (std::string failed = platform::restrictToGroup(*path, std::string(group)); !failed.empty()) {
            server->Shutdown();
            platform::removeFile(*path);
            return common::fail(std::move(failed));
          }
        }
        return Listening{std::move(server), "unix", *path};
      }
      logger.debug("couldn't listen on a Unix socket; trying TCP", {{"path", *path}});
    } else {
      logger.debug("couldn't listen on a Unix socket; trying TCP", {{"error", path.error()}});
    }
  }

  auto range = portRangeFrom(env("PLUGIN_MIN_PORT"), env("PLUGIN_MAX_PORT"));
  if (!range) return std::unexpected(std::move(range.error()));
  for (int from = range->min; from <= range->max;) {
    auto port = findFreePort(*range, from);
    if (!port) return std::unexpected(std::move(port.error()));
    int selected = 0;
    auto server = startServer("127.0.0.1:" + std::to_string(*port), handlers, logger, options, &selected, services);
    if (server && selected > 0) return Listening{std::move(server), "tcp", "127.0.0.1:" + std::to_string(selected)};
    from = *port + 1;  // taken between the probe and the listen: go on with the next one
  }
  return common::fail("couldn't bind plugin TCP listener");
}

// Ends the process if stopping takes longer than the host will wait, since a call that ignores
// cancellation (a query polling its service) would otherwise hold it until it is killed, and
// gRPC's own teardown may wait out a poll of several seconds after the last call has ended.
// Its line goes to stderr with one write that never waits, past the logger's lock: a thread
// stuck writing to a full stderr pipe must not keep the process from ending.
class StopWatchdog {
 public:
  StopWatchdog(std::chrono::milliseconds limit, std::string socketPath)
      : thread_([this, limit, path = std::move(socketPath)] {
          const Logger last([](std::string_view line) { platform::writeToStderrWithoutWaiting(line); });
          std::unique_lock lock(mu_);
          if (cv_.wait_for(lock, limit, [this] { return done_; })) return;
          if (!path.empty()) platform::removeFile(path);
          last.warn(callsEnded_ ? "the server's teardown is still running at shutdown; ending the process"
                                : "calls still running at shutdown; ending the process");
          std::_Exit(0);
        }) {}
  ~StopWatchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  StopWatchdog(const StopWatchdog&) = delete;
  StopWatchdog& operator=(const StopWatchdog&) = delete;

  // Every call has ended; what is left is tearing the server down.
  void callsEnded() {
    std::lock_guard lock(mu_);
    callsEnded_ = true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool callsEnded_ = false;
  std::thread thread_;  // last: starts after the members it uses exist
};

// Lets go of idle data-source instances now and then, whether calls come or not.
class IdleInstanceEviction {
 public:
  IdleInstanceEviction(InstanceManager& instances, std::chrono::milliseconds every)
      : thread_([&instances, every](std::stop_token stop) {
          ::pthread_setname_np(::pthread_self(), "idle-instances");
          std::mutex mu;
          std::condition_variable_any wake;  // only a stop wakes it before its time
          std::unique_lock lock(mu);
          for (;;) {
            wake.wait_for(lock, stop, every, [] { return false; });
            if (stop.stop_requested()) return;
            instances.evictIdle();
          }
        }) {}

 private:
  std::jthread thread_;  // stopped and joined before the instances go
};

common::Result<void> run(std::string_view pluginId, InstanceFactory factory, const Logger& logger,
                         ServeOptions options) {
  // Grafana never asks for mutual TLS; a client that does would get a plaintext server it cannot
  // talk to, so say why instead.
  if (!env("PLUGIN_CLIENT_CERT").empty()) {
    return common::fail("PLUGIN_CLIENT_CERT is set, but this plugin does not serve TLS");
  }
  for (const std::string& bad : negotiateProtocolVersion(env("PLUGIN_PROTOCOL_VERSIONS")).invalid) {
    logger.warn("server sent invalid plugin version", {{"version", bad}});
  }

  platform::StopEvent stop;
  if (!stop.ok()) return common::fail(std::string("couldn't create the stop pipe: ") + std::strerror(errno));
  platform::StopOnTermination terminate(stop);

  InstanceManager instances(std::move(factory));
  const IdleInstanceEviction eviction(instances, std::chrono::minutes(1));
  ProtocolHandlers handlers;
  handlers.queryData = [&instances](QueryDataRequest r, std::string_view tenant) {
    static metrics::Gauge& inProgress =
        metrics::gauge("grafana_plugin_data_calls_in_progress", "QueryData calls being handled now.").with({});
    static metrics::Histogram& durations =
        metrics::histogram("grafana_plugin_data_call_duration_seconds", "Time QueryData calls took to handle.")
            .with({});
    // Counted out also when the call ends in an exception.
    struct Timed {
      std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
      Timed() { inProgress.add(1); }
      ~Timed() {
        inProgress.add(-1);
        durations.observe(std::chrono::steady_clock::now() - start);
      }
    } timed;
    return queryData(instances, std::move(r), tenant);
  };
  handlers.checkHealth = [&instances](CheckHealthRequest r, std::string_view tenant) {
    return checkHealth(instances, std::move(r), tenant);
  };
  handlers.callResource = [&instances](CallResourceRequest r, std::string_view tenant) {
    return callResource(instances, std::move(r), tenant);
  };
  handlers.collectMetrics = [] { return metrics::exposition(); };
  handlers.shutdown = [&stop] { stop.notify(); };

  // The queues outlive the services, which outlive the server.
  options.dataCalls.onIdle = options.onIdle;
  options.otherCalls.onIdle = options.onIdle;
  CallQueue dataCalls(options.dataCalls);
  CallQueue otherCalls(options.otherCalls);
  const PluginServicesOptions serviceOptions{options.maxResponseBytes, &dataCalls, &otherCalls};
  std::vector<std::unique_ptr<grpc::Service>> services;
  auto listening = startListening(handlers, logger, serviceOptions, services);
  if (!listening) return std::unexpected(std::move(listening.error()));
  const std::string socketPath = listening->network == "unix" ? listening->address : std::string();

  logger.debug("plugin address", {{"network", listening->network}, {"address", listening->address}});
  logger.debug("Serving plugin", {{"pluginId", std::string(pluginId)}});
  // The first stdout line is the handshake; anything printed later would go into a pipe the
  // client reads with a line limit, so stdout is pointed at /dev/null right after it.
  if (!platform::writeToStdout(handshakeLine(listening->network, listening->address))) {
    listening->server->Shutdown();
    if (!socketPath.empty()) platform::removeFile(socketPath);
    return common::fail(std::string("couldn't write the handshake line: ") + std::strerror(errno));
  }
  platform::discardStdout();

  stop.wait();
  logger.debug("Plugin server stopping");
  {
    const auto stopping = std::chrono::steady_clock::now();
    StopWatchdog watchdog(options.stopGrace + options.stopGrace / 2, socketPath);
    // Queries still running are given up, which cancels them on the service as well; calls that
    // arrive from now on are refused.
    dataCalls.cancelAll();
    otherCalls.cancelAll();
    listening->server->Shutdown(std::chrono::system_clock::now() + options.stopGrace);
    dataCalls.stop();
    otherCalls.stop();
    listening->server->Wait();
    // The cancel requests of the given-up queries have what is left of the grace.
    backgroundTasks().shutdown(stopping + options.stopGrace);
    watchdog.callsEnded();
    listening->server.reset();
  }
  if (!socketPath.empty()) platform::removeFile(socketPath);
  logger.debug("Plugin server exited");
  return {};
}

void raiseOpenFileLimit(const Logger& logger) {
  if (auto failed = platform::raiseOpenFileLimit()) {
    logger.debug("could not raise the open file limit", {{"soft", failed->soft}, {"error", failed->error}});
  }
}

}  // namespace

int serve(std::string_view pluginId, InstanceFactory factory, const Logger& logger, ServeOptions options) {
  platform::ignoreInterrupt();
  raiseOpenFileLimit(logger);
  if (env(std::string(kMagicCookieKey).c_str()) != kMagicCookieValue) {
    platform::writeToStderr(kRunByHandMessage);
    return 1;
  }
  common::Result<void> served = common::fail("serving failed");
  try {
    served = run(pluginId, std::move(factory), logger, options);
  } catch (const std::exception& e) {
    served = common::fail(std::string("serving failed: ") + e.what());
  }
  if (!served) {
    logger.error(served.error().text());
    return 1;
  }
  return 0;
}

}  // namespace sdk
