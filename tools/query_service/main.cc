// query-service: runs the stand-in query service until SIGINT or SIGTERM, for local runs and the
// demo. Prints the URL it serves on as one line on stdout; one line per request goes to stderr.
//   query-service --address 127.0.0.1 --port 0 --account 12345 --api-key K --api-secret S
//                 [--cert F --key F | --ca-out F] [--plain-http] [--running-polls N] [--hang]
//                 [--now 2024-03-01T12:00:00Z] [--results-file F] [--cert-name HOST ...] [--quiet]
//                 [--fault KIND [--fault-size N]] [--keep-alive]
// --results-file answers the first results request with the file's contents, whatever the query
// (large answers for measurements, e.g. a body written by pipeline_bench --write-body).
// --fault gives the first results answer a transport fault (service.h): short-body,
// close-after-headers, reset-mid-body, endless-body, gzip or gzip-bomb; its body is the results
// file, else 1000 rows of events. --fault-size is the bomb's inflated size (default 1 GiB).
// --keep-alive keeps connections open for further requests, as the real service does; without it
// every answer closes its connection ("Connection: close"), as the benchmarks were measured.

#include <pthread.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "tools/query_service/kql.h"
#include "tools/query_service/sample_data.h"
#include "tools/query_service/service.h"

namespace {

constexpr std::string_view kUsage =
    "usage: query-service [--address A] [--port N] [--cert FILE --key FILE] [--ca-out FILE]\n"
    "                     [--account A] [--api-key K] [--api-secret S] [--running-polls N]\n"
    "                     [--plain-http] [--hang] [--now RFC3339] [--results-file FILE]\n"
    "                     [--cert-name HOST ...] [--quiet] [--fault KIND [--fault-size N]]\n"
    "                     [--keep-alive]\n"
    "  --fault KIND       the first results answer goes wrong: short-body, close-after-headers,\n"
    "                     reset-mid-body, endless-body, gzip or gzip-bomb\n"
    "  --fault-size N     gzip-bomb: bytes once inflated (default 1073741824)\n"
    "  --keep-alive       connections stay open for further requests (default: closed after each)\n";

int usage(std::string_view problem) {
  std::cerr << "query-service: " << problem << "\n" << kUsage;
  return 2;
}

bool parseInt(std::string_view text, int& out) {
  if (text.empty() || text.size() > 9) return false;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  tools::ServiceOptions options;
  std::string certPath, keyPath, caOut, resultsPath;
  tools::Fault fault = tools::Fault::None;
  uint64_t faultSize = uint64_t{1} << 30;
  bool quiet = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (flag == "--help" || flag == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (flag == "--plain-http") {
      options.plainHttp = true;
    } else if (flag == "--hang") {
      options.hang = true;
    } else if (flag == "--keep-alive") {
      options.keepAlive = true;
    } else if (flag == "--quiet") {
      quiet = true;
    } else {
      const char* v = value();
      if (v == nullptr) return usage(std::string(flag) + " needs a value");
      if (flag == "--address") {
        options.address = v;
      } else if (flag == "--port") {
        if (!parseInt(v, options.port) || options.port > 65535) return usage("--port needs a number from 0 to 65535");
      } else if (flag == "--cert") {
        certPath = v;
      } else if (flag == "--key") {
        keyPath = v;
      } else if (flag == "--ca-out") {
        caOut = v;
      } else if (flag == "--account") {
        options.account = v;
      } else if (flag == "--api-key") {
        options.apiKey = v;
      } else if (flag == "--api-secret") {
        options.apiSecret = v;
      } else if (flag == "--running-polls") {
        if (!parseInt(v, options.runningPolls)) return usage("--running-polls needs a number");
      } else if (flag == "--cert-name") {
        options.certificateNames.emplace_back(v);  // a further name in the self-signed certificate
      } else if (flag == "--results-file") {
        resultsPath = v;
      } else if (flag == "--fault") {
        auto f = tools::parseFault(v);
        if (!f) return usage("--fault: unknown kind");
        fault = *f;
      } else if (flag == "--fault-size") {
        char* end = nullptr;
        faultSize = std::strtoull(v, &end, 10);
        if (end == v || *end != '\0') return usage("--fault-size needs a number");
      } else if (flag == "--now") {
        auto ms = tools::parseDateTimeMs(v);
        if (!ms) return usage("--now: " + ms.error());
        options.now = std::chrono::system_clock::time_point(std::chrono::milliseconds(*ms));
      } else {
        return usage("unknown flag " + std::string(flag));  // flag names only: values may be secrets
      }
    }
  }
  if (certPath.empty() != keyPath.empty()) return usage("--cert and --key go together");
  if (options.plainHttp && !certPath.empty()) return usage("--plain-http takes no certificate");
  if (!certPath.empty()) {
    auto id = tools::loadIdentity(certPath, keyPath);
    if (!id) {
      std::cerr << "query-service: " << id.error().text() << "\n";
      return 1;
    }
    options.identity = std::move(*id);
  }
  if (!quiet) {
    options.accessLog = [mu = std::make_shared<std::mutex>()](std::string_view line) {
      std::lock_guard lock(*mu);
      std::cerr << line << std::endl;
    };
  }

  // Blocked before any thread starts, so every thread inherits the mask and sigwait gets them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  const auto now = options.now.value_or(std::chrono::system_clock::now());
  auto service = tools::QueryService::start(std::move(options));
  if (!service) {
    std::cerr << "query-service: " << service.error().text() << "\n";
    return 1;
  }
  if (!resultsPath.empty() || fault != tools::Fault::None) {
    std::string body;
    if (!resultsPath.empty()) {
      std::ifstream in(resultsPath, std::ios::binary);
      if (!in.is_open()) {
        std::cerr << "query-service: cannot read " << resultsPath << "\n";
        return 1;
      }
      body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else {
      auto plan = tools::compileQuery("events | take 1000", now);
      if (plan) body = tools::runQuery(*plan, tools::makeSampleTables(now));
    }
    tools::Answer answer{200, std::move(body), {{"Content-Type", "application/json"}}};
    answer.fault = fault;
    answer.inflatedBytes = faultSize;
    (*service)->enqueue(tools::Endpoint::Results, std::move(answer));
  }
  if (!caOut.empty()) {
    std::ofstream out(caOut, std::ios::binary | std::ios::trunc);
    out << (*service)->caPem();
    if (!out) {
      std::cerr << "query-service: cannot write " << caOut << "\n";
      return 1;
    }
  }
  std::cout << (*service)->url() << std::endl;

  int signal = 0;
  sigwait(&stopSignals, &signal);
  (*service)->stop();
  return 0;
}
