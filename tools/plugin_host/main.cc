// plugin-host: starts a backend-plugin executable the way Grafana does, runs one call against it
// (health, query or resource), prints the answer, stops the plugin with Shutdown and waits for
// its exit. See --help.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/duration.h"
#include "tools/plugin_host/launcher.h"
#include "tools/plugin_host/print.h"
#include "tools/plugin_host/settings_file.h"

namespace {

// Put into the plugin context both by the defaults and by the settings file path, so a call names
// the same plugin either way. It does not depend on which executable is started.
constexpr std::string_view kPluginId = "zorvik-kql-datasource";

// Printed verbatim, so it must be kept in step with parseArgs by hand. The query and resource
// defaults it quotes are set in Args. The two timeout defaults come from LaunchOptions, which
// parseArgs overwrites only when the option is given.
constexpr std::string_view kHelp = R"(Usage: plugin-host [options] PLUGIN-EXECUTABLE COMMAND [command options]

Starts PLUGIN-EXECUTABLE the way Grafana starts a backend plugin (Grafana's environment and
magic cookie, the handshake line on its stdout, gRPC over the Unix socket or loopback TCP port it
names), runs one COMMAND against it, prints the answer, then stops the plugin with the plugin
client's Shutdown call and waits for it to exit.

Commands:
  health                  Check the data source's health: prints status and message.
  query [query options]   Run data queries: prints each response's status and error, and its
                          frames as tables (field names and types, notices, executed query).
  resource [resource options]
                          Call a resource: prints status, headers and body.

Options (before PLUGIN-EXECUTABLE):
  --settings FILE         Data source settings as JSON (see below). Without it: data source id 1,
                          uid and name "plugin-host", empty settings.
  --stderr FILE           Write the plugin's stderr (its JSON log lines) to FILE instead of ours.
  --env NAME=VALUE        Extra environment variable for the plugin (repeatable); NAME alone
                          removes that variable.
  --start-timeout SECS    How long to wait for the handshake line (default 60).
  --timeout SECS          Limit for the call (default 330).
  --memory                Print the plugin process's resident memory (VmRSS, and its peak VmHWM,
                          from /proc) after the handshake and after the call, on stderr. Under an
                          emulator (ZK_TEST_EMULATOR) that is the emulator process, plugin included.
  --memory-later SECS     With --memory, print it once more SECS seconds after the call, before
                          the plugin is stopped (memory kept for the next query goes back after a
                          few idle seconds).
  -h, --help              Show this text.

Query options:
  --query JSON            A query model, e.g. '{"queryText":"events | take 10"}' (repeatable;
                          at least one). Its reference ID is the --ref-id given before it, else
                          the JSON's "refId", else A, B, C... in order.
  --ref-id ID             Reference ID of the next --query.
  --query-type TYPE       Query type of the queries that follow.
  --from TIME, --to TIME  Time range: Unix milliseconds, "now" or "now-DURATION" (e.g. now-6h,
                          now-90m). Default: now-1h to now.
  --interval DURATION     Interval Grafana suggests, e.g. 30s, 1m (default 1m).
  --max-data-points N     Default 1000.

Resource options:
  --path PATH             Resource path after ".../resources/", with an optional ?query
                          (e.g. events, events?limit=5). Required.
  --method METHOD         Default GET.
  --header NAME:VALUE     Request header (repeatable).
  --body TEXT             Request body.
  --body-file FILE        Request body read from FILE.

Settings file:
  {
    "id": 1, "uid": "zorvik", "name": "Zorvik", "lastUpdated": 1700000000000,
    "jsonData": {"host": "https://127.0.0.1:8443", "queryTimeout": "30s"},
    "secureJsonData": {"apiKey": "...", "apiSecret": "...", "account": "..."}
  }
  Also accepted: "url", "user", "database", "basicAuth", "basicAuthUser", "apiVersion", "orgId"
  and "grafanaConfig" (an object of strings, sent as Grafana's configuration). "secureJsonData"
  reaches the plugin as Grafana's decrypted values; plugin-host never prints it. Keep such a file
  readable by you alone.

Exit status: 0 when the call got an answer (a health status of ERROR is an answer) and the
plugin exited with status 0; 1 when the plugin could not be started, a call failed at the
protocol level, or the plugin did not exit cleanly; 2 for a usage error.

Example:
  plugin-host --settings ds.json --stderr plugin.log ./gpx_zorvik_kql_linux_amd64 \
      query --from now-6h --query '{"queryText":"events | take 5","resultFormat":"table"}'
)";

// The error type of parseArgs. An empty message means that help was asked for: main then prints
// the help on stdout and returns 0. A real usage error must therefore carry text, which main
// prints on stderr before returning 2.
struct Usage {
  std::string message;
};

// What the command line asked for, filled by parseArgs and read by main and runCommand. The query
// and resource parts keep their defaults when another command is chosen.
struct Args {
  tools::LaunchOptions launch;
  std::string settingsPath;
  std::string command;
  bool memory = false;
  // Zero means no third reading. The option parser refuses 0 as a value, so zero can only mean
  // that the option was absent.
  std::chrono::milliseconds memoryLater{0};
  // query
  std::vector<sdk::DataQuery> queries;
  // Kept as text until the call is made, because "now" has to be resolved against the clock at
  // that moment, after the plugin has started.
  std::string from = "now-1h", to = "now";
  std::string interval = "1m";
  int64_t maxDataPoints = 1000;
  // resource
  std::string method = "GET", path, body;
  // Tells an absent --path from an empty one: --path "" is accepted and calls the resource root.
  bool pathGiven = false;
  sdk::ResourceHeaders headers;
};

// Opened in binary mode so that a request body reaches the plugin byte for byte. An empty file
// gives an empty string, not an error.
common::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return common::fail("couldn't read \"" + path + "\"");
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Accepts a whole decimal integer with an optional sign; "12x", an empty string and a value beyond
// 64 bits all fail. `what` names the option or field in the error text.
common::Result<int64_t> parseInteger(std::string_view text, std::string_view what) {
  char* end = nullptr;
  // strtoll needs a terminating NUL, which a string_view does not promise.
  const std::string s(text);
  // strtoll sets errno on overflow but does not clear it on success, so a value left by an earlier
  // call would look like a failure here.
  errno = 0;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  // The empty check is needed on its own: for "" strtoll stops at the terminating NUL, which looks
  // the same as a fully read number.
  if (s.empty() || *end != '\0' || errno != 0) return common::fail(std::string(what) + ": not an integer: " + s);
  return static_cast<int64_t>(v);
}

// Unix milliseconds, "now", or "now-DURATION" / "now+DURATION".
common::Result<int64_t> parseTime(std::string_view text, int64_t nowMs) {
  if (text == "now") return nowMs;
  // Both prefixes are four characters long, so the duration starts at index 4 and its sign is at
  // index 3.
  if (text.starts_with("now-") || text.starts_with("now+")) {
    auto d = common::parseDuration(text.substr(4));
    if (!d) return std::unexpected(common::wrap("time \"" + std::string(text) + "\"", std::move(d.error())));
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(*d).count();
    // With nowMs = 1700000000000, "now-90m" subtracts 5400000 and gives 1699994600000.
    return text[3] == '-' ? nowMs - ms : nowMs + ms;
  }
  return parseInteger(text, "time");
}

// The reference ID a query's JSON names, if any: enough to find "refId":"X" without a full parse.
std::string refIdInJson(std::string_view json) {
  // Four searches in a row: the key, its colon, the opening quote and the closing quote. For
  // {"refId":"B","queryText":"x"} they end around B. If one of them finds nothing the result is
  // empty, and parseArgs falls back to a letter.
  const size_t key = json.find("\"refId\"");
  if (key == std::string_view::npos) return {};
  size_t i = json.find(':', key);
  if (i == std::string_view::npos) return {};
  i = json.find('"', i);
  if (i == std::string_view::npos) return {};
  const size_t end = json.find('"', i + 1);
  if (end == std::string_view::npos) return {};
  return std::string(json.substr(i + 1, end - i - 1));
}

// Works in two passes over one shared index: general options up to the executable, then the
// options of the chosen command. Nothing is started here, so a mistake on the command line ends
// the run before a plugin process exists.
std::expected<Args, Usage> parseArgs(int argc, char** argv) {
  Args a;
  std::vector<std::string_view> args(argv + 1, argv + argc);
  size_t i = 0;
  // Moves the index onto the value, and the loop's own ++i then steps past it. The value is taken
  // as it stands, so one that begins with a dash, such as "-5", is not mistaken for an option.
  auto value = [&](std::string_view flag) -> std::expected<std::string, Usage> {
    if (i + 1 >= args.size()) return std::unexpected(Usage{std::string(flag) + " needs a value"});
    return std::string(args[++i]);
  };
  // Turns a count of whole seconds into milliseconds, so "5" becomes 5000 ms. Zero, negative and
  // non-numeric values give the same message.
  auto seconds = [&](std::string_view flag) -> std::expected<std::chrono::milliseconds, Usage> {
    auto v = value(flag);
    if (!v) return std::unexpected(v.error());
    auto n = parseInteger(*v, flag);
    if (!n || *n <= 0) return std::unexpected(Usage{std::string(flag) + " needs a positive number of seconds"});
    return std::chrono::milliseconds(*n * 1000);
  };

  // The first argument without a leading dash ends the general options and is taken as the
  // executable. A general option placed after the command is looked up among the command's options
  // instead.
  for (; i < args.size() && args[i].starts_with("-"); ++i) {
    const std::string_view flag = args[i];
    // Recognised only before the executable. It returns at once, so mistakes later on the line are
    // not reported.
    if (flag == "-h" || flag == "--help") return std::unexpected(Usage{});
    std::expected<std::string, Usage> v;
    if (flag == "--memory") {
      a.memory = true;
    } else if (flag == "--memory-later") {
      auto s = seconds(flag);
      if (!s) return std::unexpected(s.error());
      a.memoryLater = *s;
    } else if (flag == "--settings") {
      if (!(v = value(flag))) return std::unexpected(v.error());
      a.settingsPath = *v;
    } else if (flag == "--stderr") {
      if (!(v = value(flag))) return std::unexpected(v.error());
      a.launch.stderrPath = *v;
    } else if (flag == "--env") {
      if (!(v = value(flag))) return std::unexpected(v.error());
      // Handed on as typed; whether the entry sets or removes a variable is decided when the
      // plugin is launched.
      a.launch.env.push_back(*v);
    } else if (flag == "--start-timeout" || flag == "--timeout") {
      auto s = seconds(flag);
      if (!s) return std::unexpected(s.error());
      (flag == "--timeout" ? a.launch.callTimeout : a.launch.startTimeout) = *s;
    } else {
      return std::unexpected(Usage{"unknown option " + std::string(flag)});
    }
  }
  // Two arguments must be left. With four arguments and the index at 3, only one remains and the
  // check fails.
  if (i + 2 > args.size()) return std::unexpected(Usage{"missing PLUGIN-EXECUTABLE or COMMAND"});
  a.launch.executable = std::string(args[i++]);
  a.command = std::string(args[i++]);
  // Checked before the command's options are read, because the error for an unknown option quotes
  // the command name.
  if (a.command != "health" && a.command != "query" && a.command != "resource") {
    return std::unexpected(Usage{"unknown command " + a.command});
  }

  // The two differ in reach: nextRefId is used up by the next --query, while queryType stays in
  // force for the queries after it until it is given again.
  std::string nextRefId, queryType;
  for (; i < args.size(); ++i) {
    const std::string_view flag = args[i];
    std::expected<std::string, Usage> v;
    // Leaves either the value or the usage error in v, so a branch that gets false can return
    // v.error().
    auto need = [&] {
      v = value(flag);
      return v.has_value();
    };
    // Each branch tests the command together with the flag, so an option of another command falls
    // through to the error at the end. The health command has no branch and therefore takes no
    // options.
    if (a.command == "query" && flag == "--query") {
      if (!need()) return std::unexpected(v.error());
      sdk::DataQuery q;
      q.json = *v;
      q.refId = !nextRefId.empty() ? nextRefId : refIdInJson(q.json);
      // The letter comes from the query's position, not from how many letters were used: the third
      // query gets C even if the first two had their own IDs. The count wraps after 26, so the
      // 27th gets A again.
      if (q.refId.empty()) q.refId = std::string(1, static_cast<char>('A' + a.queries.size() % 26));
      q.queryType = queryType;
      nextRefId.clear();
      // Time range, interval and point limit are left unset here. They may come later on the
      // command line, so runCommand fills them in once everything is known.
      a.queries.push_back(std::move(q));
    } else if (a.command == "query" && flag == "--ref-id") {
      if (!need()) return std::unexpected(v.error());
      nextRefId = *v;
    } else if (a.command == "query" && flag == "--query-type") {
      if (!need()) return std::unexpected(v.error());
      queryType = *v;
    } else if (a.command == "query" && flag == "--from") {
      if (!need()) return std::unexpected(v.error());
      a.from = *v;
    } else if (a.command == "query" && flag == "--to") {
      if (!need()) return std::unexpected(v.error());
      a.to = *v;
    } else if (a.command == "query" && flag == "--interval") {
      if (!need()) return std::unexpected(v.error());
      a.interval = *v;
    } else if (a.command == "query" && flag == "--max-data-points") {
      if (!need()) return std::unexpected(v.error());
      auto n = parseInteger(*v, flag);
      if (!n) return std::unexpected(Usage{n.error().text()});
      a.maxDataPoints = *n;
    } else if (a.command == "resource" && flag == "--path") {
      if (!need()) return std::unexpected(v.error());
      a.path = *v;
      a.pathGiven = true;
    } else if (a.command == "resource" && flag == "--method") {
      if (!need()) return std::unexpected(v.error());
      a.method = *v;
    } else if (a.command == "resource" && flag == "--header") {
      if (!need()) return std::unexpected(v.error());
      // Split at the first colon, so the value may hold more of them: "X-Time: 10:30" gives the
      // name "X-Time" and the value "10:30", its leading blank removed below.
      const size_t colon = v->find(':');
      if (colon == std::string::npos) return std::unexpected(Usage{"--header needs NAME:VALUE"});
      std::string_view headerValue = std::string_view(*v).substr(colon + 1);
      while (headerValue.starts_with(' ')) headerValue.remove_prefix(1);
      // A repeated name adds a further value instead of replacing the first.
      a.headers[v->substr(0, colon)].emplace_back(headerValue);
    } else if (a.command == "resource" && flag == "--body") {
      if (!need()) return std::unexpected(v.error());
      a.body = *v;
    } else if (a.command == "resource" && flag == "--body-file") {
      if (!need()) return std::unexpected(v.error());
      // Read while parsing, so an unreadable file is a usage error and no plugin is started. If
      // --body and --body-file are both given, the later one wins.
      auto body = readFile(*v);
      if (!body) return std::unexpected(Usage{body.error().text()});
      a.body = std::move(*body);
    } else {
      return std::unexpected(Usage{"unknown " + a.command + " option " + std::string(flag)});
    }
  }
  if (a.command == "query" && a.queries.empty()) return std::unexpected(Usage{"query needs at least one --query"});
  if (a.command == "resource" && !a.pathGiven) return std::unexpected(Usage{"resource needs --path"});
  return a;
}

// "VmRSS 5.1 MB, VmHWM 5.3 MB" for a running process, read from /proc.
std::string residentMemory(pid_t pid) {
  // If the process is gone or there is no /proc, the open fails, the loop below reads nothing and
  // the result is "not readable".
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line, rss, hwm;
  // Both labels are six characters long, which is why the number is read from offset 6. atoll
  // skips the blanks before it and stops at the unit. The kernel gives kB, so 5222 becomes "5.1
  // MB".
  auto mb = [](const std::string& l) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(std::atoll(l.c_str() + 6)) / 1024.0);
    return std::string(text);
  };
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) rss = mb(line);
    if (line.starts_with("VmHWM:")) hwm = mb(line);
  }
  // A process that has exited but was not yet waited for still has a status file, though without
  // these two lines.
  if (rss.empty() || hwm.empty()) return "not readable";
  return "VmRSS " + rss + ", VmHWM " + hwm;
}

// Runs the command; the plugin is stopped afterwards either way.
common::Result<std::string> runCommand(const Args& a, const tools::PluginProcess& plugin,
                                       const sdk::PluginContext& context) {
  if (a.command == "health") {
    auto r = plugin.checkHealth(sdk::CheckHealthRequest{context, {}});
    if (!r) return std::unexpected(r.error());
    return tools::formatHealth(*r);
  }
  if (a.command == "query") {
    // The clock is read once for both ends, so "now-1h" to "now" spans exactly 3600000 ms.
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    auto from = parseTime(a.from, nowMs);
    if (!from) return std::unexpected(from.error());
    auto to = parseTime(a.to, nowMs);
    if (!to) return std::unexpected(to.error());
    auto interval = common::parseDuration(a.interval);
    if (!interval) return std::unexpected(common::wrap("interval", std::move(interval.error())));
    // The queries are copied because Args is const here; the loop then completes the copies.
    sdk::QueryDataRequest request{context, {}, a.queries};
    for (sdk::DataQuery& q : request.queries) {
      // One range, interval and point limit serve all queries of the request, wherever their
      // options stood on the command line.
      q.timeRange = sdk::TimeRange{*from, *to};
      q.intervalMS = std::chrono::duration_cast<std::chrono::milliseconds>(*interval).count();
      q.maxDataPoints = a.maxDataPoints;
    }
    auto r = plugin.queryData(request);
    if (!r) return std::unexpected(r.error());
    return tools::formatQueryData(*r);
  }
  // The plugin gets the resource path without its query string and, separately, the URL with it.
  // "/events?limit=5" becomes path "events" and url "events?limit=5"; leading slashes are dropped
  // from both.
  std::string path = a.path;
  if (const size_t q = path.find('?'); q != std::string::npos) path.resize(q);
  while (path.starts_with('/')) path.erase(0, 1);
  std::string url = a.path;
  while (url.starts_with('/')) url.erase(0, 1);
  auto r = plugin.callResource(sdk::CallResourceRequest{context, path, a.method, url, a.headers, a.body});
  // Only a failed call is an error. The status inside the response is printed but not judged, so a
  // resource that answers 404 still counts as an answer.
  if (!r) return std::unexpected(r.error());
  return tools::formatResource(*r);
}

}  // namespace

// Checks the arguments and the settings first, then launches, calls, prints and stops. Once the
// plugin is running, the paths through main reach stop(), including the one where the call failed.
int main(int argc, char** argv) {
  auto args = parseArgs(argc, argv);
  if (!args) {
    if (args.error().message.empty()) {
      std::cout << kHelp;
      return 0;
    }
    std::cerr << "plugin-host: " << args.error().message << "\n(see plugin-host --help)\n";
    return 2;
  }

  // A settings file replaces this context as a whole. Its parser starts from the same defaults, so
  // keys missing from the file end up with the values used here.
  sdk::PluginContext context = tools::defaultPluginContext(kPluginId);
  if (!args->settingsPath.empty()) {
    // Read before the launch, so a file that is missing or malformed returns 2 without starting
    // the plugin.
    auto text = readFile(args->settingsPath);
    if (!text) {
      std::cerr << "plugin-host: " << text.error().text() << "\n";
      return 2;
    }
    auto parsed = tools::parseSettingsFile(*text, kPluginId);
    if (!parsed) {
      std::cerr << "plugin-host: " << parsed.error().text() << "\n";
      return 2;
    }
    context = std::move(*parsed);
  }

  auto plugin = tools::PluginProcess::launch(args->launch);
  if (!plugin) {
    std::cerr << "plugin-host: " << plugin.error().text() << "\n";
    return 1;
  }
  // Remembers a failed call while the plugin is still being stopped; returning at once would skip
  // stop() and the check of the exit status.
  int status = 0;
  // The readings go to stderr so that stdout holds nothing but the answer and can be piped.
  if (args->memory) std::cerr << "plugin memory after the handshake: " << residentMemory((*plugin)->pid()) << "\n";
  auto output = runCommand(*args, **plugin, context);
  if (args->memory) std::cerr << "plugin memory after the call: " << residentMemory((*plugin)->pid()) << "\n";
  // The plugin is still running during this sleep, and the answer is printed only after it.
  if (args->memory && args->memoryLater.count() > 0) {
    std::this_thread::sleep_for(args->memoryLater);
    std::cerr << "plugin memory " << args->memoryLater.count() / 1000
              << " s after the call: " << residentMemory((*plugin)->pid()) << "\n";
  }
  if (output) {
    // Flushed now because stop() may wait for the plugin, and the answer should be visible before
    // that.
    std::cout << *output << std::flush;
  } else {
    std::cerr << "plugin-host: " << output.error().text() << "\n";
    status = 1;
  }
  // A plugin that cannot be stopped or that exits with a non-zero status makes the result 1, even
  // when the call itself was answered.
  auto exit = (*plugin)->stop();
  if (!exit) {
    std::cerr << "plugin-host: " << exit.error().text() << "\n";
    return 1;
  }
  if (*exit != 0) {
    std::cerr << "plugin-host: plugin exited with status " << *exit << "\n";
    return 1;
  }
  return status;
}
