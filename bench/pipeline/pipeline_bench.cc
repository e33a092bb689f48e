// The whole way of a query's answer through the plugin, from the results body the service sends
// to the Arrow bytes Grafana receives: TableFromJSON, TableFromResults, ToDataFrames, marshalArrow
// (and FramesFromBody, the way the plugin takes, which fills a large body a part at a time),
// on generated bodies of 100,000 rows (about 23 MB) and 1,000,000 rows (about 230 MB).
//   build/bench/pipeline_bench --benchmark_counters_tabular=true   (each size runs at least 2 s)
// Throughput is bytes of body per second of wall time (large bodies are parsed on two threads and
// large tables converted on several); the counters give each step's share of the time.
// Peak resident memory is measured in a process of its own, since the kernel's high-water mark
// only ever grows; that run also gives the time of a process's first body, whose memory is all
// fresh:
//   build/bench/pipeline_bench --peak 1000000
// How fast fresh memory comes on this machine, against memory just freed (in MiB):
//   build/bench/pipeline_bench --fresh-memory 512
// What first writes cost on 4 KiB and on huge pages, on memory freed seconds earlier (which a host
// that takes freed memory back must back again) and on memory just freed (still backed, as on a
// host that leaves it), interleaved rounds, CPU ms per MB (medians and ranges):
//   build/bench/pipeline_bench --page-cost 256 [ROUNDS]
// The generated body itself, for measurements elsewhere (query-service --results-file):
//   build/bench/pipeline_bench --write-body 100000 FILE

#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "generator/bench_inputs.h"
#include "generator/results_body_generator.h"
#include "common/memory/huge_pages.h"
#include "sdk/platform/pages.h"
#include "plugin/models/column_converters.h"
#include "plugin/models/result.h"
#include "plugin/models/table.h"
#include "sdk/frames/arrow.h"
#include "sdk/log/logger.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kQueryText = "events | where timestamp > ago(1h)";

using bench::quietLogger;
using bench::resultsBody;

// Time spent in each step, summed over the iterations, and the page faults of all steps: on this
// kind of machine a fresh 4 KiB page costs about 12 us, so they show where memory comes from.
struct Steps {
  double json = 0, table = 0, frames = 0, arrow = 0;
  long pageFaults = 0;
};

long minorPageFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// One answer through all four steps, the body handed over as the HTTP client hands it. As in the
// plugin, the parsed body and the table are gone before the frame is encoded. Gives the size of
// the Arrow bytes, or 0 after reporting the error.
size_t runPipeline(std::string&& source, size_t rows, Steps* steps, std::string* error) {
  const long faults = minorPageFaults();
  auto t0 = Clock::now();
  Clock::time_point t1, t2;
  auto frames = [&]() -> common::Result<std::vector<sdk::Frame>> {
    auto results = plugin::TableFromJSON(std::move(source));
    if (!results) return std::unexpected(results.error());
    t1 = Clock::now();
    auto table = plugin::TableFromResults(*results, quietLogger());
    if (!table) return std::unexpected(table.error());
    if (table->Tables[0].Rows.size() != rows) return common::fail("wrong row count");
    t2 = Clock::now();
    return plugin::ToDataFrames(*table, kQueryText);
  }();
  if (!frames) {
    *error = frames.error().text();
    return 0;
  }
  auto t3 = Clock::now();
  auto bytes = sdk::marshalArrow(std::move(frames->front()));  // as the plugin encodes its frames
  if (!bytes) {
    *error = bytes.error().text();
    return 0;
  }
  auto t4 = Clock::now();
  if (steps) {
    using Seconds = std::chrono::duration<double>;
    steps->json += Seconds(t1 - t0).count();
    steps->table += Seconds(t2 - t1).count();
    steps->frames += Seconds(t3 - t2).count();
    steps->arrow += Seconds(t4 - t3).count();
    steps->pageFaults += minorPageFaults() - faults;
  }
  return bytes->size();
}

void BM_BodyToArrow(benchmark::State& state) {
  const size_t rows = static_cast<size_t>(state.range(0));
  const std::string& source = resultsBody(rows);
  Steps steps;
  size_t arrowBytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string copy;
    copy.reserve(source.size() + 64);  // room for the parser's padding, as the HTTP client leaves
    copy = source;
    state.ResumeTiming();
    std::string error;
    arrowBytes = runPipeline(std::move(copy), rows, &steps, &error);
    if (arrowBytes == 0) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * source.size()));
  state.counters["body_MB"] = static_cast<double>(source.size()) / 1e6;
  state.counters["arrow_MB"] = static_cast<double>(arrowBytes) / 1e6;
  state.counters["faults"] = static_cast<double>(steps.pageFaults) / static_cast<double>(state.iterations());
  const double total = steps.json + steps.table + steps.frames + steps.arrow;
  if (total > 0) {
    state.counters["json_%"] = 100 * steps.json / total;
    state.counters["table_%"] = 100 * steps.table / total;
    state.counters["frames_%"] = 100 * steps.frames / total;
    state.counters["arrow_%"] = 100 * steps.arrow / total;
  }
}
BENCHMARK(BM_BodyToArrow)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// The way the plugin takes: FramesFromBody, which fills a large body's frame a part at a time,
// then the Arrow bytes.
void BM_FramesFromBody(benchmark::State& state) {
  const size_t rows = static_cast<size_t>(state.range(0));
  const std::string& source = resultsBody(rows);
  long faults = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string copy;
    copy.reserve(source.size() + 64);
    copy = source;
    const long before = minorPageFaults();
    state.ResumeTiming();
    auto framed = plugin::FramesFromBody(std::move(copy), kQueryText, quietLogger());
    if (!framed) {
      state.SkipWithError(framed.error().error.text().c_str());
      break;
    }
    auto bytes = sdk::marshalArrow(std::move(framed->front()));
    if (!bytes) {
      state.SkipWithError(bytes.error().text().c_str());
      break;
    }
    faults += minorPageFaults() - before;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * source.size()));
  state.counters["faults"] = static_cast<double>(faults) / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
}
BENCHMARK(BM_FramesFromBody)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// The frame step alone, on a table parsed once: the step with the most work per cell.
void BM_ToDataFrames(benchmark::State& state) {
  const size_t rows = static_cast<size_t>(state.range(0));
  const std::string& source = resultsBody(rows);
  auto results = plugin::TableFromJSON(std::string(source));
  auto table = results ? plugin::TableFromResults(*results, quietLogger()) : std::unexpected(results.error());
  if (!table) {
    state.SkipWithError(table.error().text().c_str());
    return;
  }
  for (auto _ : state) {
    auto frames = plugin::ToDataFrames(*table, kQueryText);
    if (!frames) {
      state.SkipWithError(frames.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(frames->front().fields.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * source.size()));
}
BENCHMARK(BM_ToDataFrames)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// "VmHWM:   123456 kB" and the like from /proc/self/status, in bytes.
long long statusBytes(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const size_t keyLength = std::strlen(key);
  while (std::getline(status, line))
    if (line.compare(0, keyLength, key) == 0) return std::atoll(line.c_str() + keyLength + 1) * 1024;
  return -1;
}

int peakMode(size_t rows) {
  const long long before = statusBytes("VmRSS");
  // The body as the HTTP client hands it over: the announced length and a little room behind it.
  std::string source;
  {
    const std::string generated = plugin::detail::generateResultsBody({.rows = rows, .seed = 42});
    source.reserve(generated.size() + 64);
    source = generated;
  }
  const size_t size = source.size();
  const long long withBody = statusBytes("VmHWM");
  std::string error;
  Steps steps;
  const size_t arrowBytes = runPipeline(std::move(source), rows, &steps, &error);
  if (arrowBytes == 0) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const long long peak = statusBytes("VmHWM");
  auto mb = [](long long b) { return static_cast<double>(b) / 1e6; };
  std::printf(
      "rows %zu, body %.1f MB, Arrow %.1f MB, resident before %.1f MB, peak after making the body %.1f MB, "
      "peak %.1f MB, peak above start %.2f x body (body included)\n",
      rows, mb(static_cast<long long>(size)), mb(static_cast<long long>(arrowBytes)), mb(before), mb(withBody),
      mb(peak), static_cast<double>(peak - before) / static_cast<double>(size));
  // The first body of a process: all its memory is fresh, which on some virtual machines costs
  // more than the work itself, so this is the slowest case.
  const double total = steps.json + steps.table + steps.frames + steps.arrow;
  std::printf("first body of the process: %.0f ms, %.1f MB/s (json %.0f, table %.0f, frames %.0f, arrow %.0f ms), "
              "%ld page faults\n",
              1e3 * total, mb(static_cast<long long>(size)) / total, 1e3 * steps.json, 1e3 * steps.table,
              1e3 * steps.frames, 1e3 * steps.arrow, steps.pageFaults);
  return 0;
}

// How fast this machine supplies memory a process has not touched yet, against memory it freed a
// moment ago: the first touches go to the kernel (and on a virtual machine to its host), which can
// cost more than the pipeline's work; that is what the first body of a process pays.
int freshMemoryMode(size_t megabytes) {
  const size_t bytes = megabytes << 20;
  for (const char* round : {"fresh", "freed a moment ago"}) {
    void* block = common::memory::detail::mapLarge(bytes);
    if (block == nullptr) return 1;
    const auto start = Clock::now();
    auto* bytesOf = static_cast<volatile char*>(block);
    for (size_t i = 0; i < bytes; i += 4096) bytesOf[i] = 1;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%zu MiB of huge pages, %s: first touch %.0f ms, %.2f GB/s\n", megabytes, round, 1e3 * seconds,
                static_cast<double>(bytes) / 1e9 / seconds);
    common::memory::detail::unmapLarge(block, bytes);
  }
  return 0;
}

double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Writes every byte of a new mapping of `bytes` on huge pages or on 4 KiB pages and gives the
// CPU milliseconds per MB it took (faults, zeroing, and what the host charges the guest for
// backing the pages).
double firstWriteCost(size_t bytes, bool huge) {
  void* block = huge ? common::memory::detail::mapLarge(bytes) : sdk::platform::mapPages(bytes);
  if (block == nullptr) return -1;
#ifdef MADV_NOHUGEPAGE
  if (!huge) madvise(block, bytes, MADV_NOHUGEPAGE);
#endif
  const double cpu0 = processCpuSeconds();
  std::memset(block, 1, bytes);
  const double ms = 1e3 * (processCpuSeconds() - cpu0);
  if (huge) {
    common::memory::detail::unmapLarge(block, bytes);
  } else {
    sdk::platform::unmapPages(block, bytes);
  }
  return ms / (static_cast<double>(bytes) / 1e6);
}

// The four cases in interleaved rounds: each "freed seconds earlier" case waits 6 s first (the
// host reclaims reported pages 2 s after they are freed); each "just freed" case first writes and
// frees twice its size, so that its pages are still backed.
int pageCostMode(size_t megabytes, int rounds) {
  const size_t bytes = megabytes << 20;
  struct Case {
    const char* name;
    bool huge, backed;
    std::vector<double> costs;
  } cases[] = {{"4 KiB pages, memory freed seconds earlier", false, false, {}},
               {"huge pages, memory freed seconds earlier", true, false, {}},
               {"4 KiB pages, memory just freed (still backed)", false, true, {}},
               {"huge pages, memory just freed (still backed)", true, true, {}}};
  for (int round = 0; round < rounds; ++round) {
    for (size_t k = 0; k < std::size(cases); ++k) {
      Case& c = cases[round % 2 ? std::size(cases) - 1 - k : k];
      if (c.backed) {
        firstWriteCost(2 * bytes, c.huge);
      } else {
        std::this_thread::sleep_for(std::chrono::seconds(6));
      }
      c.costs.push_back(firstWriteCost(bytes, c.huge));
    }
  }
  for (Case& c : cases) {
    std::sort(c.costs.begin(), c.costs.end());
    std::printf("%zu MiB, %s: %.3f ms/MB (%.3f-%.3f)\n", megabytes, c.name, c.costs[c.costs.size() / 2], c.costs.front(),
                c.costs.back());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  common::memory::mapLargeBlocksAlone();  // as the plugin does
  if (argc >= 3 && std::strcmp(argv[1], "--peak") == 0) return peakMode(static_cast<size_t>(std::atoll(argv[2])));
  if (argc >= 3 && std::strcmp(argv[1], "--page-cost") == 0)
    return pageCostMode(static_cast<size_t>(std::atoll(argv[2])), argc >= 4 ? std::max(1, std::atoi(argv[3])) : 5);
  if (argc >= 3 && std::strcmp(argv[1], "--fresh-memory") == 0)
    return freshMemoryMode(static_cast<size_t>(std::atoll(argv[2])));
  if (argc >= 4 && std::strcmp(argv[1], "--write-body") == 0) {
    std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
    out << plugin::detail::generateResultsBody({.rows = static_cast<size_t>(std::atoll(argv[2])), .seed = 42});
    return out ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
