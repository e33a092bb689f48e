// What a Grafana server pays for a query: the real plugin binary, started by plugin-host's
// launcher as Grafana starts it, asked one table query over gRPC, whose results body the stand-in
// service sends over HTTPS on loopback. Measured on the plugin process alone, from /proc:
// CPU seconds (utime+stime of all its threads, so waiting does not count), MB of body per CPU
// second, the call's wall time, peak resident memory (VmHWM) as a multiple of the body, and the
// size of the gRPC response. After the last query it watches resident memory go back towards the
// idle level (for at most 10 s).
//   build/bench/protocol_bench                       (100,000 and 1,000,000 generated rows)
//   build/bench/protocol_bench --rows 1000000 --queries 3
//   build/bench/protocol_bench --body-file body.json (e.g. /work/shared/bench/gen_results.py's, to
//                                                    compare with the Go reference on the same body)
//   build/bench/protocol_bench --rows 1000000 --profile   prints a perf command line for the
//                                                    plugin's pid and waits for Enter before querying
//   build/bench/protocol_bench --rows 100000 --tracing   the same with tracing on: spans for every
//                                                    call go to an OTLP collector stand-in
// --chunked sends the body without Content-Length. The body goes out uncompressed (a type the
// stand-in does not compress) whatever the plugin accepts. ZK_PROTOCOL_BENCH_PLUGIN names another
// plugin binary (a shipped static one, an ARM build run under ZK_TEST_EMULATOR).

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "generator/results_body_generator.h"
#include "sdk/host/protocol.h"
#include "support/otlp_collector.h"
#include "tools/plugin_host/launcher.h"
#include "tools/query_service/service.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct Options {
  std::vector<size_t> rows = {100'000, 1'000'000};
  std::string bodyFile;
  int queries = 1;
  bool profile = false;
  bool chunked = false;
  bool tracing = false;
};

// utime+stime of the whole process, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');  // the command name may hold spaces
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// "VmHWM:   123456 kB" and the like from /proc/PID/status, in bytes.
long long statusBytes(pid_t pid, const char* key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const size_t keyLength = std::strlen(key);
  for (std::string line; std::getline(status, line);)
    if (line.compare(0, keyLength, key) == 0 && line[keyLength] == ':') return std::atoll(line.c_str() + keyLength + 1) * 1024;
  return -1;
}

double mb(long long bytes) { return static_cast<double>(bytes) / 1e6; }

sdk::PluginContext contextFor(const tools::QueryService& service) {
  sdk::PluginContext ctx;
  ctx.orgId = 1;
  ctx.pluginId = "zorvik-kql-datasource";
  ctx.pluginVersion = "1.0.0";
  sdk::DataSourceInstanceSettings ds;
  ds.id = 1;
  ds.uid = "protocol-bench";
  ds.name = "protocol bench";
  ds.type = ctx.pluginId;
  ds.jsonData = R"({"host":")" + service.url() + R"(","tlsAuthWithCACert":true})";
  ds.decryptedSecureJsonData = {
      {"apiKey", "bench-key"}, {"apiSecret", "bench-secret"}, {"account", "bench"}, {"tlsCACert", service.caPem()}};
  ctx.dataSourceInstanceSettings = std::move(ds);
  return ctx;
}

// One body through a plugin process of its own. Gives false after reporting a failure.
bool runBody(const Options& options, const std::string& body, const std::string& label) {
  auto service = tools::QueryService::start({});
  if (!service) {
    std::cerr << "query service: " << service.error().text() << "\n";
    return false;
  }
  char tmpl[] = "/tmp/zk-protocol-bench-XXXXXX";  // short: the plugin's socket path lives here
  if (::mkdtemp(tmpl) == nullptr) return false;
  const fs::path dir = tmpl;

  tools::LaunchOptions launch;
  const char* other = std::getenv("ZK_PROTOCOL_BENCH_PLUGIN");
  launch.executable = other && *other ? other : ZK_PLUGIN_BINARY;
  launch.stderrPath = (dir / "plugin.log").string();
  launch.env = {"PLUGIN_UNIX_SOCKET_DIR=" + dir.string()};
  std::unique_ptr<test::OtlpCollector> collector;
  if (options.tracing) {
    auto started = test::OtlpCollector::start();
    if (!started) {
      std::cerr << "collector: " << started.error().text() << "\n";
      return false;
    }
    collector = std::move(*started);
    launch.env.push_back("GF_INSTANCE_OTLP_ADDRESS=" + collector->address());
  }
  auto plugin = tools::PluginProcess::launch(launch);
  if (!plugin) {
    std::cerr << "plugin did not start: " << plugin.error().text() << "\n";
    return false;
  }
  const pid_t pid = (*plugin)->pid();
  if (options.profile) {
    std::cout << "record the plugin with:\n  perf record -g -p " << pid
              << " -o perf.data   (it ends when the plugin exits)\nthen press Enter\n";
    std::string line;
    std::getline(std::cin, line);
  }

  sdk::QueryDataRequest request;
  request.pluginContext = contextFor(**service);
  sdk::DataQuery query;
  query.refId = "A";
  query.json = R"({"queryText":"events","resultFormat":"table"})";
  query.timeRange = {1'700'000'000'000, 1'700'003'600'000};
  request.queries.push_back(std::move(query));
  const std::string requestBytes = sdk::encodeQueryDataRequest(request);

  const long long idle = statusBytes(pid, "VmRSS");
  std::printf("%s: body %.1f MB%s%s, plugin idle %.1f MB resident\n", label.c_str(),
              mb(static_cast<long long>(body.size())), options.chunked ? " (chunked)" : "",
              options.tracing ? " (tracing on)" : "", mb(idle));
  bool ok = true;
  for (int q = 0; q < options.queries && ok; ++q) {
    tools::Answer answer{200, body, {{"Content-Type", "application/json; charset=utf-8"}}};
    answer.chunked = options.chunked;
    (*service)->enqueue(tools::Endpoint::Results, std::move(answer));
    const double cpu0 = cpuSeconds(pid);
    const auto t0 = Clock::now();
    auto response = (*plugin)->rawUnaryCall("/pluginv2.Data/QueryData", requestBytes);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = cpuSeconds(pid) - cpu0;
    if (!response) {
      std::cerr << "query failed: " << response.error().text() << "\n";
      ok = false;
      break;
    }
    auto decoded = sdk::decodeQueryDataResponse(*response);
    if (!decoded || !decoded->responses.contains("A") || !decoded->responses.at("A").error.empty()) {
      std::cerr << "query failed: "
                << (!decoded ? decoded.error().text()
                             : decoded->responses.contains("A") ? decoded->responses.at("A").error : "no answer A")
                << "\n";
      ok = false;
      break;
    }
    const long long peak = statusBytes(pid, "VmHWM");
    std::printf("  query %d: CPU %.2f s, %.0f MB/s of body per CPU s, wall %.2f s, VmHWM %.1f MB (%.2f x body), "
                "response %.1f MB\n",
                q + 1, cpu, mb(static_cast<long long>(body.size())) / cpu, wall, mb(peak),
                static_cast<double>(peak) / static_cast<double>(body.size()), mb(static_cast<long long>(response->size())));
    std::fflush(stdout);
  }
  if (ok && !options.profile) {
    // How soon the plugin gives its query memory back (within 10 MB of idle is the aim).
    const auto t0 = Clock::now();
    long long rss = statusBytes(pid, "VmRSS");
    while (rss > idle + 10'000'000 && Clock::now() - t0 < std::chrono::seconds(10)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      rss = statusBytes(pid, "VmRSS");
    }
    std::printf("  after: %.1f MB resident %.1f s after the last query (idle %.1f MB)\n", mb(rss),
                std::chrono::duration<double>(Clock::now() - t0).count(), mb(idle));
  }
  auto stopped = (*plugin)->stop(std::chrono::seconds(10));
  if (collector) std::printf("  spans received by the collector: %zu\n", collector->spans().size());
  if (!stopped || *stopped != 0) {
    std::cerr << "plugin did not stop cleanly; its log is in " << dir << "\n";
    return false;
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return ok;
}

bool parseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (flag == "--profile") {
      options->profile = true;
    } else if (flag == "--chunked") {
      options->chunked = true;
    } else if (flag == "--tracing") {
      options->tracing = true;
    } else if (flag == "--rows" && value) {
      options->rows.clear();
      std::stringstream list(value);
      for (std::string n; std::getline(list, n, ',');) options->rows.push_back(std::stoull(n));
      ++i;
    } else if (flag == "--body-file" && value) {
      options->bodyFile = value;
      ++i;
    } else if (flag == "--queries" && value) {
      options->queries = std::max(1, std::atoi(value));
      ++i;
    } else {
      std::cerr << "usage: protocol_bench [--rows N,N...] [--body-file FILE] [--queries N] [--chunked] [--tracing] [--profile]\n";
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parseOptions(argc, argv, &options)) return 2;
  if (!options.bodyFile.empty()) {
    std::ifstream in(options.bodyFile, std::ios::binary);
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in && !in.eof()) return 1;
    return runBody(options, body, options.bodyFile) ? 0 : 1;
  }
  for (size_t rows : options.rows) {
    const std::string body = plugin::detail::generateResultsBody({.rows = rows, .seed = 42});
    if (!runBody(options, body, std::to_string(rows) + " generated rows")) return 1;
  }
  return 0;
}
