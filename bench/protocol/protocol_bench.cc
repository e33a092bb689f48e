// What a Grafana server pays for a query: the real plugin binary, started by plugin-host's
// launcher as Grafana starts it, asked one table query over gRPC, whose results body the stand-in
// service sends over HTTPS on loopback, keeping connections alive as the real service does.
// Measured on the plugin process alone: CPU seconds (its process clock, all its threads, so
// waiting does not count), MB of body per CPU second, the call's wall time, peak resident memory
// (VmHWM) as a multiple of the body, and the size of the gRPC response. After the last query it
// watches resident memory go back towards the idle level (for at most 10 s).
//   build/bench/protocol_bench                       (100,000 and 1,000,000 generated rows)
//   build/bench/protocol_bench --rows 1000000 --queries 3
//   build/bench/protocol_bench --body-file body.json (e.g. /work/shared/bench/gen_results.py's, to
//                                                    compare with the Go reference on the same body)
//   build/bench/protocol_bench --rows 1000000 --profile   prints a perf command line for the
//                                                    plugin's pid and waits for Enter before querying
//   build/bench/protocol_bench --rows 100000 --tracing   the same with tracing on: spans for every
//                                                    call go to an OTLP collector stand-in
// --close has the stand-in answer "Connection: close", so that every exchange pays a handshake.
// --backed-memory MiB simulates a host that does not take freed memory back: right before each
// results body goes out, the bench writes and frees that much memory, so that the plugin's fresh
// pages come from memory still backed (this VM's host takes freed pages back 2 s after they are
// freed; the figures in bench/notes.md, "The page size of large buffers").
// --chunked sends the body without Content-Length. The body goes out uncompressed (a type the
// stand-in does not compress) whatever the plugin accepts. ZK_PROTOCOL_BENCH_PLUGIN names another
// plugin binary (a shipped static one, an ARM build run under ZK_TEST_EMULATOR).
//
// The targets in one run, side by side with the Go reference on the same body:
//   build/bench/protocol_bench --targets --body-file body.json --go-reference /tmp/go-reference
// Each of --rounds (5) rounds runs, interleaved (the order alternates between rounds): the Go
// reference once on the body (its CPU and peak from wait4's rusage; then a pause, so that its freed
// memory is not what the plugin's next query gets); a plugin process of its own
// asked the body twice (CPU of the first and second query, the ratio Go / plugin, the peak over
// the body, resident memory 10 s later against idle); and, with kept-alive connections and with
// "Connection: close", a plugin process asked 1-, 1,000- and 10,000-row queries (one unmeasured,
// then the mean CPU of --small-queries (8) more). Medians and ranges over the rounds follow.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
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
  bool close = false;  // the stand-in answers "Connection: close"
  bool targets = false;
  std::string goReference;
  int rounds = 5;
  int smallQueries = 8;
  size_t backedMiB = 0;  // --backed-memory
};

// utime+stime of the whole process from /proc, in seconds: 10 ms ticks.
double tickCpuSeconds(pid_t pid) {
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

// CPU seconds of the whole process (threads that ended included), to the nanosecond where the
// system lets us read another process's CPU clock, which small queries need; else from /proc.
double cpuSeconds(pid_t pid) {
  clockid_t clock;
  timespec ts;
  if (::clock_getcpuclockid(pid, &clock) == 0 && ::clock_gettime(clock, &ts) == 0)
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  return tickCpuSeconds(pid);
}

// "VmHWM:   123456 kB" and the like from /proc/PID/status, in bytes.
long long statusBytes(pid_t pid, const char* key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const size_t keyLength = std::strlen(key);
  for (std::string line; std::getline(status, line);)
    if (line.compare(0, keyLength, key) == 0 && line[keyLength] == ':') return std::atoll(line.c_str() + keyLength + 1) * 1024;
  return -1;
}

// Writes and frees `mib` MiB, so that the kernel's free memory it hands out next is still backed
// by the host: what every page is on a host that does not take freed memory back.
void leaveBackedMemory(size_t mib) {
  const size_t bytes = mib << 20;
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return;
  ::madvise(p, bytes, MADV_HUGEPAGE);  // freed as whole 2 MiB blocks, good for either page size
  std::memset(p, 1, bytes);
  ::munmap(p, bytes);
}

double mb(long long bytes) { return static_cast<double>(bytes) / 1e6; }
double mb(size_t bytes) { return mb(static_cast<long long>(bytes)); }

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

// One query's figures.
struct QueryFigures {
  double cpu = 0, wall = 0;
  long long peak = 0;  // VmHWM after the query
  size_t responseBytes = 0;
};

// A stand-in service and a plugin process of its own, asked the same table query again and again.
class PluginRun {
 public:
  // nullptr after reporting a failure.
  static std::unique_ptr<PluginRun> start(const Options& options) {
    auto run = std::unique_ptr<PluginRun>(new PluginRun(options));
    tools::ServiceOptions serviceOptions;
    serviceOptions.keepAlive = !options.close;
    auto service = tools::QueryService::start(serviceOptions);
    if (!service) {
      std::cerr << "query service: " << service.error().text() << "\n";
      return nullptr;
    }
    run->service_ = std::move(*service);
    char tmpl[] = "/tmp/zk-protocol-bench-XXXXXX";  // short: the plugin's socket path lives here
    if (::mkdtemp(tmpl) == nullptr) return nullptr;
    run->dir_ = tmpl;

    tools::LaunchOptions launch;
    const char* other = std::getenv("ZK_PROTOCOL_BENCH_PLUGIN");
    launch.executable = other && *other ? other : ZK_PLUGIN_BINARY;
    launch.stderrPath = (run->dir_ / "plugin.log").string();
    launch.env = {"PLUGIN_UNIX_SOCKET_DIR=" + run->dir_.string()};
    if (options.tracing) {
      auto started = test::OtlpCollector::start();
      if (!started) {
        std::cerr << "collector: " << started.error().text() << "\n";
        return nullptr;
      }
      run->collector_ = std::move(*started);
      launch.env.push_back("GF_INSTANCE_OTLP_ADDRESS=" + run->collector_->address());
    }
    auto plugin = tools::PluginProcess::launch(launch);
    if (!plugin) {
      std::cerr << "plugin did not start: " << plugin.error().text() << "\n";
      return nullptr;
    }
    run->plugin_ = std::move(*plugin);

    sdk::QueryDataRequest request;
    request.pluginContext = contextFor(*run->service_);
    sdk::DataQuery query;
    query.refId = "A";
    query.json = R"({"queryText":"events","resultFormat":"table"})";
    query.timeRange = {1'700'000'000'000, 1'700'003'600'000};
    request.queries.push_back(std::move(query));
    run->requestBytes_ = sdk::encodeQueryDataRequest(request);
    return run;
  }

  pid_t pid() const { return plugin_->pid(); }
  long long resident() const { return statusBytes(pid(), "VmRSS"); }
  size_t spans() const { return collector_ ? collector_->spans().size() : 0; }

  // The query answered with `body`; nullopt after reporting a failure.
  std::optional<QueryFigures> query(const std::string& body) {
    tools::Answer answer{200, body, {{"Content-Type", "application/json; charset=utf-8"}}};
    answer.chunked = options_.chunked;
    if (options_.backedMiB > 0) {
      answer.body.clear();
      answer.bodyFrom = [&body, mib = options_.backedMiB](const tools::RecordedRequest&) {
        leaveBackedMemory(mib);
        return body;
      };
    }
    service_->enqueue(tools::Endpoint::Results, std::move(answer));
    const double cpu0 = cpuSeconds(pid());
    const auto t0 = Clock::now();
    auto response = plugin_->rawUnaryCall("/pluginv2.Data/QueryData", requestBytes_);
    QueryFigures f;
    f.wall = std::chrono::duration<double>(Clock::now() - t0).count();
    f.cpu = cpuSeconds(pid()) - cpu0;
    if (!response) {
      std::cerr << "query failed: " << response.error().text() << "\n";
      return std::nullopt;
    }
    auto decoded = sdk::decodeQueryDataResponse(*response);
    if (!decoded || !decoded->responses.contains("A") || !decoded->responses.at("A").error.empty()) {
      std::cerr << "query failed: "
                << (!decoded ? decoded.error().text()
                             : decoded->responses.contains("A") ? decoded->responses.at("A").error : "no answer A")
                << "\n";
      return std::nullopt;
    }
    f.peak = statusBytes(pid(), "VmHWM");
    f.responseBytes = response->size();
    return f;
  }

  // Watches resident memory for `span`: the seconds until it was within 10 MB of `idle` (nullopt:
  // never), and what it was at the end (or when it got there, when `stopWhenBack`).
  struct Settling {
    std::optional<double> backAfter;
    long long resident = 0;
    double watched = 0;
  };
  Settling settle(long long idle, std::chrono::seconds span, bool stopWhenBack) const {
    Settling s;
    const auto t0 = Clock::now();
    for (;;) {
      s.resident = resident();
      s.watched = std::chrono::duration<double>(Clock::now() - t0).count();
      if (!s.backAfter && s.resident <= idle + 10'000'000) {
        s.backAfter = s.watched;
        if (stopWhenBack) return s;
      }
      if (Clock::now() - t0 >= span) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }

  // Stops the plugin; false after reporting an unclean exit (its log is then kept).
  bool stop() {
    auto stopped = plugin_->stop(std::chrono::seconds(10));
    if (!stopped || *stopped != 0) {
      std::cerr << "plugin did not stop cleanly; its log is in " << dir_ << "\n";
      return false;
    }
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
    return true;
  }

 private:
  explicit PluginRun(const Options& options) : options_(options) {}

  const Options& options_;
  std::unique_ptr<tools::QueryService> service_;
  std::unique_ptr<test::OtlpCollector> collector_;
  std::unique_ptr<tools::PluginProcess> plugin_;
  fs::path dir_;
  std::string requestBytes_;
};

// One body through a plugin process of its own. Gives false after reporting a failure.
bool runBody(const Options& options, const std::string& body, const std::string& label) {
  auto run = PluginRun::start(options);
  if (!run) return false;
  if (options.profile) {
    std::cout << "record the plugin with:\n  perf record -g -p " << run->pid()
              << " -o perf.data   (it ends when the plugin exits)\nthen press Enter\n";
    std::string line;
    std::getline(std::cin, line);
  }
  const long long idle = run->resident();
  std::printf("%s: body %.1f MB%s%s%s, plugin idle %.1f MB resident\n", label.c_str(), mb(body.size()),
              options.chunked ? " (chunked)" : "", options.tracing ? " (tracing on)" : "",
              options.close ? " (Connection: close)" : "", mb(idle));
  bool ok = true;
  for (int q = 0; q < options.queries && ok; ++q) {
    auto f = run->query(body);
    if (!f) {
      ok = false;
      break;
    }
    std::printf("  query %d: CPU %.3f s, %.0f MB/s of body per CPU s, wall %.2f s, VmHWM %.1f MB (%.2f x body), "
                "response %.1f MB\n",
                q + 1, f->cpu, mb(body.size()) / f->cpu, f->wall, mb(f->peak),
                static_cast<double>(f->peak) / static_cast<double>(body.size()), mb(f->responseBytes));
    std::fflush(stdout);
  }
  if (ok && !options.profile) {
    // How soon the plugin gives its query memory back (within 10 MB of idle is the aim).
    const auto s = run->settle(idle, std::chrono::seconds(10), true);
    std::printf("  after: %.1f MB resident %.1f s after the last query (idle %.1f MB)\n", mb(s.resident), s.watched,
                mb(idle));
  }
  if (options.tracing) std::printf("  spans received by the collector: %zu\n", run->spans());
  return run->stop() && ok;
}

// The Go reference run once on the body file: CPU seconds and peak resident bytes of its process.
struct GoFigures {
  double cpu = 0;
  long long peak = 0;
};
std::optional<GoFigures> runGoReference(const std::string& binary, const std::string& bodyFile) {
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    if (int devNull = ::open("/dev/null", O_WRONLY); devNull >= 0) ::dup2(devNull, 1);
    ::execl(binary.c_str(), binary.c_str(), "-k", "1", bodyFile.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::cerr << "the Go reference failed: " << binary << " -k 1 " << bodyFile << "\n";
    return std::nullopt;
  }
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return GoFigures{seconds(usage.ru_utime) + seconds(usage.ru_stime), static_cast<long long>(usage.ru_maxrss) * 1024};
}

// Figures of the rounds, summed up as median and range.
struct Series {
  std::vector<double> values;
  void add(double v) { values.push_back(v); }
  std::string summary(const char* format, double scale = 1) const {
    if (values.empty()) return "-";
    std::vector<double> v = values;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    char out[128];
    char one[3][32];
    std::snprintf(one[0], sizeof one[0], format, median * scale);
    std::snprintf(one[1], sizeof one[1], format, v.front() * scale);
    std::snprintf(one[2], sizeof one[2], format, v.back() * scale);
    std::snprintf(out, sizeof out, "%s (%s-%s)", one[0], one[1], one[2]);
    return out;
  }
};

constexpr size_t kSmallRows[] = {1, 1'000, 10'000};

// Long enough for a host that takes freed memory back to have done so (this VM reports freed pages
// 2 s after they are freed).
constexpr auto kMemoryReclaimed = std::chrono::seconds(6);

struct TargetSeries {
  Series first, second, goCpu, goPeak, ratioFirst, ratioSecond, peakFirst, peakSecond, idle, after10, backAfter;
  Series small[2][std::size(kSmallRows)];  // [close][rows]: CPU seconds per query
};

// The large body twice in a plugin process of its own, then 10 s of watching it settle.
bool largeRound(const Options& options, const std::string& body, TargetSeries& t) {
  auto run = PluginRun::start(options);
  if (!run) return false;
  const long long idle = run->resident();
  auto first = run->query(body);
  auto second = first ? run->query(body) : std::nullopt;
  if (!second) return false;
  const auto s = run->settle(idle, std::chrono::seconds(10), false);
  const double size = static_cast<double>(body.size());
  t.first.add(first->cpu);
  t.second.add(second->cpu);
  t.peakFirst.add(static_cast<double>(first->peak) / size);
  t.peakSecond.add(static_cast<double>(second->peak) / size);
  t.idle.add(static_cast<double>(idle));
  t.after10.add(static_cast<double>(s.resident - idle));
  t.backAfter.add(s.backAfter.value_or(99));
  char back[32] = "never";
  if (s.backAfter) std::snprintf(back, sizeof back, "after %.1f s", *s.backAfter);
  std::printf("  plugin: CPU %.3f / %.3f s, wall %.2f / %.2f s, VmHWM %.2f / %.2f x body, idle %.1f MB, %+.1f MB "
              "after 10 s (within 10 MB %s)\n",
              first->cpu, second->cpu, first->wall, second->wall, static_cast<double>(first->peak) / size,
              static_cast<double>(second->peak) / size, mb(idle), mb(s.resident - idle),
              back);
  return run->stop();
}

bool smallRound(const Options& options, bool close, const std::vector<std::string>& bodies, TargetSeries& t) {
  Options small = options;
  small.close = close;
  auto run = PluginRun::start(small);
  if (!run) return false;
  std::printf("  %s:", close ? "Connection: close" : "kept alive");
  for (size_t i = 0; i < bodies.size(); ++i) {
    if (!run->query(bodies[i])) return false;  // unmeasured: the first exchange of its size
    double cpu = 0;
    for (int q = 0; q < options.smallQueries; ++q) {
      auto f = run->query(bodies[i]);
      if (!f) return false;
      cpu += f->cpu;
    }
    cpu /= options.smallQueries;
    t.small[close][i].add(cpu);
    std::printf(" %zu rows %.2f ms", kSmallRows[i], cpu * 1e3);
  }
  std::printf("\n");
  return run->stop();
}

int runTargets(const Options& options) {
  std::ifstream in(options.bodyFile, std::ios::binary);
  const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (body.empty()) {
    std::cerr << "--targets needs --body-file (e.g. python3 /work/shared/bench/gen_results.py 1000000 > body.json)\n";
    return 2;
  }
  std::vector<std::string> smallBodies;
  for (size_t rows : kSmallRows) smallBodies.push_back(plugin::detail::generateResultsBody({.rows = rows, .seed = 42}));
  std::printf("body %s, %.1f MB; %d rounds%s\n", options.bodyFile.c_str(), mb(body.size()), options.rounds,
              options.goReference.empty() ? ", no Go reference (--go-reference BINARY)" : "");
  TargetSeries t;
  for (int round = 0; round < options.rounds; ++round) {
    std::printf("round %d\n", round + 1);
    std::fflush(stdout);
    const size_t firstPlugin = t.first.values.size();
    auto go = [&] {
      if (options.goReference.empty()) return true;
      auto g = runGoReference(options.goReference, options.bodyFile);
      if (!g) return false;
      t.goCpu.add(g->cpu);
      t.goPeak.add(static_cast<double>(g->peak));
      std::printf("  Go reference: CPU %.2f s, peak %.1f MB\n", g->cpu, mb(g->peak));
      // Its gigabyte, just freed, is still backed by the host; a plugin query right after would
      // get it at a fraction of what fresh memory costs here (0.42 against 0.87 s of CPU once).
      std::this_thread::sleep_for(kMemoryReclaimed);
      return true;
    };
    // Odd rounds start with the Go reference, even ones with the plugin.
    bool ok = round % 2 ? go() && largeRound(options, body, t) : largeRound(options, body, t) && go();
    ok = ok && smallRound(options, round % 2 == 1, smallBodies, t) && smallRound(options, round % 2 == 0, smallBodies, t);
    if (!ok) return 1;
    if (!options.goReference.empty()) {
      const double goCpu = t.goCpu.values.back();
      t.ratioFirst.add(goCpu / t.first.values[firstPlugin]);
      t.ratioSecond.add(goCpu / t.second.values[firstPlugin]);
    }
    std::fflush(stdout);
  }
  std::printf("\nmedian (range) of %d rounds, body %.1f MB:\n", options.rounds, mb(body.size()));
  std::printf("| first large query, plugin CPU | %s s |\n", t.first.summary("%.3f").c_str());
  std::printf("| second large query, plugin CPU | %s s |\n", t.second.summary("%.3f").c_str());
  std::printf("| Go reference CPU, peak | %s s, %s MB |\n", t.goCpu.summary("%.2f").c_str(),
              t.goPeak.summary("%.0f", 1e-6).c_str());
  std::printf("| Go / plugin, first query | %s |\n", t.ratioFirst.summary("%.1f").c_str());
  std::printf("| Go / plugin, second query | %s |\n", t.ratioSecond.summary("%.1f").c_str());
  std::printf("| peak resident / body, first / second query | %s / %s |\n", t.peakFirst.summary("%.2f").c_str(),
              t.peakSecond.summary("%.2f").c_str());
  std::printf("| idle resident; above it 10 s after the second query | %s MB; %s MB |\n",
              t.idle.summary("%.1f", 1e-6).c_str(), t.after10.summary("%.1f", 1e-6).c_str());
  std::printf("| within 10 MB of idle after (s; 99 = not within 10 s) | %s |\n", t.backAfter.summary("%.1f").c_str());
  for (int close = 0; close < 2; ++close)
    for (size_t i = 0; i < std::size(kSmallRows); ++i)
      std::printf("| %zu-row query CPU, %s | %s ms |\n", kSmallRows[i], close ? "Connection: close" : "kept alive",
                  t.small[close][i].summary("%.2f", 1e3).c_str());
  return 0;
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
    } else if (flag == "--close") {
      options->close = true;
    } else if (flag == "--targets") {
      options->targets = true;
    } else if (flag == "--rows" && value) {
      options->rows.clear();
      std::stringstream list(value);
      for (std::string n; std::getline(list, n, ',');) options->rows.push_back(std::stoull(n));
      ++i;
    } else if (flag == "--body-file" && value) {
      options->bodyFile = value;
      ++i;
    } else if (flag == "--go-reference" && value) {
      options->goReference = value;
      ++i;
    } else if (flag == "--queries" && value) {
      options->queries = std::max(1, std::atoi(value));
      ++i;
    } else if (flag == "--rounds" && value) {
      options->rounds = std::max(1, std::atoi(value));
      ++i;
    } else if (flag == "--backed-memory" && value) {
      options->backedMiB = static_cast<size_t>(std::atoll(value));
      ++i;
    } else if (flag == "--small-queries" && value) {
      options->smallQueries = std::max(1, std::atoi(value));
      ++i;
    } else {
      std::cerr << "usage: protocol_bench [--rows N,N...] [--body-file FILE] [--queries N] [--close] [--chunked]\n"
                   "                      [--tracing] [--profile] [--backed-memory MiB]\n"
                   "       protocol_bench --targets --body-file FILE [--go-reference BINARY] [--rounds N]\n"
                   "                      [--small-queries N] [--chunked]\n";
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parseOptions(argc, argv, &options)) return 2;
  if (options.targets) return runTargets(options);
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
