// Results body → result table: TableFromJSON then TableFromResults on generated bodies of 10,000
// rows (about 2.3 MB) and 100,000 rows (about 23 MB), twelve columns of every cell kind.
//   build-tables/bench/plugin_models_bench --benchmark_filter=TableFrom
// Throughput is reported as bytes of body per second. Peak resident memory is measured in a
// process of its own, since the kernel's high-water mark only ever grows:
//   build-tables/bench/plugin_models_bench --peak 100000          (body handed over)
//   build-tables/bench/plugin_models_bench --peak 100000 --view   (body kept by the caller)

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "generator/bench_inputs.h"
#include "generator/results_body_generator.h"
#include "plugin/models/result.h"
#include "plugin/models/table.h"
#include "sdk/log/logger.h"

namespace {

using bench::quietLogger;
using bench::resultsBody;

// The second step on the first one's result; false (the run marked failed) when either failed.
bool buildTable(benchmark::State& state, const common::Result<plugin::ResultResponse>& results, size_t rows) {
  if (!results) {
    state.SkipWithError(results.error().text().c_str());
    return false;
  }
  auto table = plugin::TableFromResults(*results, quietLogger());
  if (!table || table->Tables[0].Rows.size() != rows) {
    state.SkipWithError("table not built");
    return false;
  }
  benchmark::DoNotOptimize(table);
  return true;
}

// The plugin's path: the HTTP body is handed over and padded in place.
void BM_TableFromJsonAndResults(benchmark::State& state) {
  const size_t rows = static_cast<size_t>(state.range(0));
  const std::string& source = resultsBody(rows);
  for (auto _ : state) {
    state.PauseTiming();
    std::string copy;
    copy.reserve(source.size() + 64);
    copy = source;
    state.ResumeTiming();
    if (!buildTable(state, plugin::TableFromJSON(std::move(copy)), rows)) break;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * source.size()));
  state.counters["body_MB"] = static_cast<double>(source.size()) / 1e6;
}
BENCHMARK(BM_TableFromJsonAndResults)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// Bytes owned by the caller: copied once into a padded buffer first.
void BM_TableFromJsonViewAndResults(benchmark::State& state) {
  const size_t rows = static_cast<size_t>(state.range(0));
  const std::string& source = resultsBody(rows);
  for (auto _ : state)
    if (!buildTable(state, plugin::TableFromJSON(std::string_view(source)), rows)) break;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * source.size()));
}
BENCHMARK(BM_TableFromJsonViewAndResults)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// Reading every cell once, as the column converters will: the views must stay cheap to walk.
void BM_WalkAllCells(benchmark::State& state) {
  const size_t rows = static_cast<size_t>(state.range(0));
  const std::string& source = resultsBody(rows);
  auto results = plugin::TableFromJSON(std::string_view(source));
  if (!results) {
    state.SkipWithError(results.error().text().c_str());
    return;
  }
  auto table = plugin::TableFromResults(*results, quietLogger());
  if (!table || table->Tables[0].Rows.size() != rows) {
    state.SkipWithError("table not built");
    return;
  }
  for (auto _ : state) {
    size_t textBytes = 0;
    double sum = 0;
    for (const plugin::Row& row : table->Tables[0].Rows)
      for (const plugin::CellValue cell : row) {
        switch (cell.kind()) {
          case plugin::CellKind::String: textBytes += cell.asString().size(); break;
          case plugin::CellKind::Number: sum += cell.asNumber(); break;
          default: break;
        }
      }
    benchmark::DoNotOptimize(textBytes);
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * source.size()));
}
BENCHMARK(BM_WalkAllCells)->Arg(100'000)->Unit(benchmark::kMillisecond);

// "VmHWM:   123456 kB" and the like from /proc/self/status, in bytes.
long long statusBytes(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const size_t keyLength = std::strlen(key);
  while (std::getline(status, line))
    if (line.compare(0, keyLength, key) == 0) return std::atoll(line.c_str() + keyLength + 1) * 1024;
  return -1;
}

int peakMode(size_t rows, bool view) {
  const long long before = statusBytes("VmRSS");
  std::string source = plugin::detail::generateResultsBody({.rows = rows, .seed = 42});
  const size_t size = source.size();
  size_t built = 0;
  {
    auto results = view ? plugin::TableFromJSON(std::string_view(source)) : plugin::TableFromJSON(std::move(source));
    if (!results) {
      std::fprintf(stderr, "%s\n", results.error().text().c_str());
      return 1;
    }
    auto table = plugin::TableFromResults(*results, quietLogger());
    if (table) built = table->Tables[0].Rows.size();
  }
  const long long peak = statusBytes("VmHWM");
  std::printf("rows %zu (%s), body %.1f MB, resident before %.1f MB, peak %.1f MB, peak above start %.2f x body\n",
              built, view ? "body kept by the caller" : "body handed over", static_cast<double>(size) / 1e6,
              static_cast<double>(before) / 1e6, static_cast<double>(peak) / 1e6,
              static_cast<double>(peak - before) / static_cast<double>(size));
  return built == rows ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--peak") == 0)
    return peakMode(static_cast<size_t>(std::atoll(argv[2])), argc >= 4 && std::strcmp(argv[3], "--view") == 0);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
