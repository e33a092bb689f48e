// What the shared result cache adds to a query, against a real redis-server on loopback: a shared
// hit (GET and decoding the Arrow frames) beside a local hit, and the store operations a miss
// adds (look, lease, store, release) around a run that costs nothing here.
//   build/bench/shared_cache_bench --benchmark_min_time=0.5
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "plugin/result_cache.h"
#include "plugin/shared_result_cache.h"
#include "support/redis_server.h"

namespace {

using namespace std::chrono_literals;

// An answer of `rows` rows: a time, a host name and a count.
plugin::QueryRun answer(size_t rows) {
  sdk::Frame frame;
  frame.name = "A";
  frame.fields.emplace_back("timestamp", sdk::FieldType::Time, rows);
  frame.fields.emplace_back("host", sdk::FieldType::String, rows);
  frame.fields.emplace_back("count", sdk::FieldType::Int64, rows);
  for (size_t i = 0; i < rows; ++i) {
    (void)frame.fields[0].values.set(
        i, sdk::FieldValue(sdk::Time(std::chrono::seconds(1'700'000'000 + static_cast<int64_t>(i)))));
    (void)frame.fields[1].values.setText(i, "host-" + std::to_string(i % 1000));
    (void)frame.fields[2].values.set(i, sdk::FieldValue(static_cast<int64_t>(i)));
  }
  frame.meta = sdk::FrameMeta{};
  frame.meta->executedQueryString = "events | take " + std::to_string(rows);
  plugin::QueryRun run;
  run.response.frames.push_back(std::move(frame));
  return run;
}

struct Redis {
  std::unique_ptr<test::RedisServer> server;
  std::shared_ptr<plugin::SharedStore> store;
  Redis() {
    auto started = test::RedisServer::start();
    if (!started) std::abort();
    server = std::move(*started);
    auto handle = plugin::makeSharedStore({.url = server->url(), .maxValueBytes = plugin::kDefaultSharedValueBytes});
    if (!handle) std::abort();
    store = handle->store;
  }
};

Redis& redis() {
  static Redis r;
  return r;
}

void BM_LocalHit(benchmark::State& state) {
  plugin::ResultCache cache({.maxAge = 1h, .maxBytes = size_t{1} << 30});
  const plugin::QueryRun run = answer(static_cast<size_t>(state.range(0)));
  cache.get("k", {}, [&](const std::stop_token&) { return run; });
  for (auto _ : state) {
    auto got = cache.get("k", {}, [&](const std::stop_token&) { return run; });
    // What the caller does with a hit: copy the response to add its notice.
    sdk::DataResponse copy = got.run->response;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_LocalHit)->Arg(3)->Arg(10'000)->Unit(benchmark::kMicrosecond);

void BM_SharedHit(benchmark::State& state) {
  plugin::SharedResultCache cache({.store = redis().store});
  const plugin::QueryRun run = answer(static_cast<size_t>(state.range(0)));
  const plugin::SharedRequest request{
      .key = plugin::sharedCacheKey(1, "bench", 1, "1.0.0", "table", "hit" + std::to_string(state.range(0))),
      .queryText = "q",
      .ttl = 60s,
      .waitLimit = 10s};
  cache.get(request, {}, [&](const std::stop_token&) { return run; });
  for (auto _ : state) {
    plugin::SharedOutcome outcome{};
    auto got = cache.get(request, {}, [&](const std::stop_token&) { return run; }, &outcome);
    if (outcome != plugin::SharedOutcome::Hit) state.SkipWithError("not a hit");
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_SharedHit)->Arg(3)->Arg(10'000)->Unit(benchmark::kMicrosecond);

// A miss each time (a new key): what the store operations add before and after the run.
void BM_SharedMissOverhead(benchmark::State& state) {
  plugin::SharedResultCache cache({.store = redis().store});
  const plugin::QueryRun run = answer(static_cast<size_t>(state.range(0)));
  static std::atomic<uint64_t> n{0};
  for (auto _ : state) {
    const plugin::SharedRequest request{
        .key = plugin::sharedCacheKey(1, "bench", 1, "1.0.0", "table", "miss" + std::to_string(n++)),
        .queryText = "q", .ttl = 60s, .waitLimit = 10s};
    plugin::SharedOutcome outcome{};
    auto got = cache.get(request, {}, [&](const std::stop_token&) { return run; }, &outcome);
    if (outcome != plugin::SharedOutcome::Miss) state.SkipWithError("not a miss");
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_SharedMissOverhead)->Arg(3)->Arg(10'000)->Unit(benchmark::kMicrosecond);

}  // namespace
