// Table frame → log-lines frame (LogLinesFromTable) on the frames of generated bodies of 10,000
// and 100,000 rows, twelve columns of every cell kind: the cost the logs format adds to a table
// query, and how many bytes the lines hold against the table frame they come from.
//   build/bench/plugin_models_bench --benchmark_filter=LogLines

#include <benchmark/benchmark.h>

#include <string>

#include "generator/bench_inputs.h"
#include "plugin/models/column_converters.h"
#include "plugin/models/log_lines.h"

namespace {

// Text and value bytes of a frame's columns, what its Arrow body is made of.
double frameBytes(const sdk::Frame& f) {
  double bytes = 0;
  for (const sdk::Field& x : f.fields) {
    bytes += static_cast<double>(x.values.textBytes().size() + x.values.valueBytes().size() +
                                 x.values.textOffsets().size_bytes() + x.values.validityBits().size());
  }
  return bytes;
}

void BM_LogLinesFromTable(benchmark::State& state) {
  const size_t rows = static_cast<size_t>(state.range(0));
  auto framed = plugin::FramesFromBody(std::string(bench::resultsBody(rows)), "q | take 100000", bench::quietLogger());
  if (!framed) {
    state.SkipWithError("no frame");
    return;
  }
  const sdk::Frame& table = framed->front();
  double linesBytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    sdk::Frame copy = table;
    state.ResumeTiming();
    auto lines = plugin::LogLinesFromTable(std::move(copy), {}, "q | take 100000");
    if (!lines || lines->rows() != rows) {
      state.SkipWithError("no log lines");
      break;
    }
    state.PauseTiming();
    linesBytes = frameBytes(*lines);
    state.ResumeTiming();
    benchmark::DoNotOptimize(lines);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows));
  state.counters["table_MB"] = frameBytes(table) / 1e6;
  state.counters["lines_MB"] = linesBytes / 1e6;
}
BENCHMARK(BM_LogLinesFromTable)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
