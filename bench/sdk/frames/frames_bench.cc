// Frame building, Arrow encoding and decoding, and long-to-wide conversion on realistic sizes:
// a 100,000-row frame of 10 fields (time, 3 texts, 2 int64, 2 float64, int32, bool; some nulls).
//   build-frames/bench/sdk_frames_bench --benchmark_counters_tabular=true
// "allocs" counts heap allocations per iteration, to show that cells allocate nothing.
#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <variant>

#include <benchmark/benchmark.h>

#include "sdk/frames/arrow.h"
#include "sdk/frames/input_converter.h"
#include "sdk/frames/time_series.h"

// The counting operator new below pairs with free(); GCC sees malloc behind new once inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// Initialised at compile time, so operator new may use it even while other globals are still being
// constructed. It only grows; a benchmark takes the difference of two readings.
std::atomic<size_t> gAllocs{0};

}  // namespace

// Replaces the allocation function of the whole program, libraries that use it included. A request
// for zero bytes asks malloc for one, because malloc(0) may return null and would be taken for a
// failure here. Relaxed order is enough, as the counter guards no other data.
void* operator new(size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Both forms are replaced because the compiler may call the sized one; each has to release with
// free what operator new took from malloc.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace sdk {
namespace {

constexpr size_t kRows = 100'000;

// A cell as a caller might hold it: null, number or text.
using Cell = std::variant<std::monostate, double, std::string>;

// Makes the cells row by row with a fixed seed, so each run gets the same table. Numbers of every
// kind are held as double; the millisecond times, about 1.7e12, are far below 2^53 and stay exact.
std::vector<std::vector<Cell>> makeTable(size_t rows) {
  std::mt19937 rng(1);
  std::vector<std::vector<Cell>> table(rows);
  const int64_t start = 1'700'000'000'000;
  for (size_t r = 0; r < rows; ++r) {
    auto& row = table[r];
    row.emplace_back(static_cast<double>(start + static_cast<int64_t>(r) * 1000));
    row.emplace_back(std::string("host-") + std::to_string(rng() % 50) + ".example.internal");
    // The second draw happens only when the cell is not null, so changing the share of nulls also
    // changes the values after it.
    row.emplace_back(rng() % 10 == 0 ? Cell() : Cell(std::string("GET /api/v2/items/") + std::to_string(rng())));
    row.emplace_back(std::string(rng() % 2 ? "ok" : "failed"));
    row.emplace_back(static_cast<double>(rng()));
    row.emplace_back(rng() % 20 == 0 ? Cell() : Cell(static_cast<double>(rng() % 100000)));
    row.emplace_back(static_cast<double>(rng()) / 7.0);
    row.emplace_back(rng() % 20 == 0 ? Cell() : Cell(static_cast<double>(rng()) / 3.0));
    row.emplace_back(static_cast<double>(rng() % 1000));
    row.emplace_back(static_cast<double>(rng() % 2));
  }
  return table;
}

// One converter for each column, in the order in which makeTable adds the cells and buildFrame
// names the fields.
std::vector<FieldConverter<Cell>> converters() {
  auto text = FieldConverter<Cell>{FieldType::NullableString, [](const Cell& c) -> common::Result<FieldValue> {
                                     // The view points into the cell's own string, so the table
                                     // has to stay alive and unchanged while the cell is
                                     // converted. A cell that holds no text becomes null.
                                     if (const auto* s = std::get_if<std::string>(&c)) return FieldValue(std::string_view(*s));
                                     return std::monostate{};
                                   }};
  // Makes a converter for one numeric field type. The type is captured by value, since the
  // converter outlives this call; a cell without a number becomes null.
  auto number = [](FieldType t) {
    return FieldConverter<Cell>{t, [t](const Cell& c) -> common::Result<FieldValue> {
                                  const auto* d = std::get_if<double>(&c);
                                  if (d == nullptr) return std::monostate{};
                                  // The value handed over must match the kind of the field, so the
                                  // double is cast here for each cell; Float64 takes the default
                                  // branch unchanged.
                                  switch (kindOf(t)) {
                                    case ValueKind::Time:
                                      return FieldValue(Time(std::chrono::milliseconds(static_cast<int64_t>(*d))));
                                    case ValueKind::Int32: return FieldValue(static_cast<int32_t>(*d));
                                    case ValueKind::Int64: return FieldValue(static_cast<int64_t>(*d));
                                    case ValueKind::Bool: return FieldValue(*d != 0);
                                    default: return FieldValue(*d);
                                  }
                                }};
  };
  return {number(FieldType::NullableTime),  text, text, text, number(FieldType::NullableInt64),
          number(FieldType::NullableInt64), number(FieldType::NullableFloat64), number(FieldType::NullableFloat64),
          number(FieldType::NullableInt32), number(FieldType::NullableBool)};
}

// Fills the frame cell by cell, column index first, then row. It needs a converter for every cell
// of a row.
Frame buildFrame(const std::vector<std::vector<Cell>>& table, const std::vector<FieldConverter<Cell>>& convs) {
  FrameInputConverter<Cell> conv(convs, table.size());
  for (size_t r = 0; r < table.size(); ++r) {
    for (size_t k = 0; k < table[r].size(); ++k) {
      // Stops the process at the first cell that is refused, in release builds too, so no
      // benchmark measures a half-filled frame.
      if (!conv.set(k, r, table[r][k])) std::abort();
    }
  }
  (void)SetFieldNames(conv.frame(), {"time", "host", "path", "status", "bytes", "latency", "score", "ratio", "code", "ok"});
  // The frame is moved out of the converter, which must not be used afterwards.
  return std::move(conv).takeFrame();
}

// Built at the first call and kept until the program ends, so the reference stays valid.
const std::vector<std::vector<Cell>>& table() {
  static const auto t = makeTable(kRows);
  return t;
}

// The frame that the encoding and decoding benchmarks share; its first call also builds the table
// if nothing has yet.
const Frame& frame() {
  static const Frame f = buildFrame(table(), converters());
  return f;
}

void BM_FrameInputConverter(benchmark::State& state) {
  const auto convs = converters();
  size_t allocs = 0;
  for (auto _ : state) {
    const size_t before = gAllocs.load();
    Frame f = buildFrame(table(), convs);
    // Read before f is destroyed at the end of the pass, and overwritten each time, so the counter
    // shows the allocations of the last build and not a sum. Freeing the frame still counts in the
    // time.
    allocs = gAllocs.load() - before;
    benchmark::DoNotOptimize(f);
  }
  // An item is a cell: 100,000 rows of 10 fields make 1,000,000 for each iteration.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows * 10));
  state.counters["allocs"] = static_cast<double>(allocs);
}
BENCHMARK(BM_FrameInputConverter)->Unit(benchmark::kMillisecond);

void BM_MarshalArrow(benchmark::State& state) {
  const Frame& f = frame();
  size_t bytes = 0;
  size_t allocs = 0;
  for (auto _ : state) {
    const size_t before = gAllocs.load();
    auto out = marshalArrow(f);
    allocs = gAllocs.load() - before;
    // Throughput is based on the size of the encoded output, not on the frame's size in memory.
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["out_bytes"] = static_cast<double>(bytes);
  state.counters["allocs"] = static_cast<double>(allocs);
}
BENCHMARK(BM_MarshalArrow)->Unit(benchmark::kMicrosecond);

void BM_UnmarshalArrow(benchmark::State& state) {
  // Encoded once ahead of the loop, so only decoding is timed.
  const std::string bytes = *marshalArrow(frame());
  for (auto _ : state) {
    auto f = unmarshalArrow(bytes);
    benchmark::DoNotOptimize(f);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_UnmarshalArrow)->Unit(benchmark::kMillisecond);

// 10,000 rows: 1,000 times x 10 hosts, two value fields.
void BM_LongToWide(benchmark::State& state) {
  Frame in;
  // The references taken below point into fields, so the room for all four must exist first:
  // growth in a later emplace_back would move the fields and leave the earlier references
  // dangling.
  in.fields.reserve(4);
  auto& t = in.fields.emplace_back("time", FieldType::Time, 10'000).values;
  auto& host = in.fields.emplace_back("host", FieldType::String, 10'000).values;
  auto& a = in.fields.emplace_back("a", FieldType::NullableFloat64, 10'000).values;
  auto& b = in.fields.emplace_back("b", FieldType::Int64, 10'000).values;
  // Ten rows in a row share a time, one for each host: row 4,237 gets second 423 and host-7. Times
  // therefore ascend, and each pair of time and host occurs once.
  for (size_t r = 0; r < 10'000; ++r) {
    (void)t.set(r, Time(std::chrono::seconds(r / 10)));
    (void)host.set(r, std::string("host-") + std::to_string(r % 10));
    (void)a.set(r, static_cast<double>(r));
    (void)b.set(r, static_cast<int64_t>(r));
  }
  for (auto _ : state) {
    auto wide = longToWide(in);
    benchmark::DoNotOptimize(wide);
  }
  // Items here are rows of the long frame, not cells as in BM_FrameInputConverter, so the two
  // rates do not compare directly.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 10'000));
}
BENCHMARK(BM_LongToWide)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace sdk
