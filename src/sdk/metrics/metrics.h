#pragma once
// The plugin process's metrics, written in Prometheus' text format for Grafana's CollectMetrics
// call: counters and gauges with labels, histograms of durations, and the process's resident
// memory, open descriptors and threads read when the text is written.
//   static auto& hits = sdk::metrics::counter("grafana_plugin_result_cache_hits_total", "Answers served from the cache");
//   hits.with({}).add();
//   std::string text = sdk::metrics::exposition();
// One registry for the process, as the Go SDK has. Thread-safe: metrics are updated with atomics
// from any thread; a family's label map and the registry have their own locks. Starts no thread.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace sdk::metrics {

class Counter {
 public:
  void add(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

class Gauge {
 public:
  void add(int64_t n) { value_.fetch_add(n, std::memory_order_relaxed); }
  int64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> value_{0};
};

// Durations in seconds, in fixed buckets from 5 ms to 5 min.
class Histogram {
 public:
  static constexpr std::array<double, 14> kBounds{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                  1,     2.5,  5,     10,   30,  60,  300};
  void observe(std::chrono::nanoseconds d);
  // Counts per bucket (not cumulative; the last is above every bound), the count and the sum.
  std::array<uint64_t, kBounds.size() + 1> buckets() const;
  uint64_t count() const { return count_.load(std::memory_order_relaxed); }
  double sumSeconds() const { return static_cast<double>(sumNanos_.load(std::memory_order_relaxed)) / 1e9; }

 private:
  std::array<std::atomic<uint64_t>, kBounds.size() + 1> buckets_{};
  std::atomic<uint64_t> count_{0};
  std::atomic<uint64_t> sumNanos_{0};
};

using LabelValues = std::vector<std::string>;

// A metric by the values of its labels; each series is made on first use and lives as long as
// the process.
template <class Metric>
class Family {
 public:
  Family(std::string name, std::string help, std::vector<std::string> labelNames)
      : name_(std::move(name)), help_(std::move(help)), labelNames_(std::move(labelNames)) {}
  // The series of these label values (as many as the family has label names).
  Metric& with(const LabelValues& values) {
    std::lock_guard lock(mu_);
    auto& slot = series_[values];
    if (!slot) slot = std::make_unique<Metric>();
    return *slot;
  }
  const std::string& name() const { return name_; }
  const std::string& help() const { return help_; }
  const std::vector<std::string>& labelNames() const { return labelNames_; }
  // Calls f(values, metric) for each series, in label order.
  template <class F>
  void each(const F& f) const {
    std::lock_guard lock(mu_);
    for (const auto& [values, metric] : series_) f(values, *metric);
  }

 private:
  const std::string name_, help_;
  const std::vector<std::string> labelNames_;
  mutable std::mutex mu_;
  std::map<LabelValues, std::unique_ptr<Metric>> series_;
};

// The family of this name in the process registry, made on first call; later calls with the same
// name give the same family (their help and labels are not looked at).
Family<Counter>& counter(std::string_view name, std::string_view help, std::vector<std::string> labelNames = {});
Family<Gauge>& gauge(std::string_view name, std::string_view help, std::vector<std::string> labelNames = {});
Family<Histogram>& histogram(std::string_view name, std::string_view help, std::vector<std::string> labelNames = {});

// Every family in the Prometheus text format (version 0.0.4), by name, then the process's
// grafana_plugin_process_resident_memory_bytes, _open_fds and _threads (left out where /proc
// does not tell them).
std::string exposition();

// A label value as the text format writes it between quotes.
std::string escapeLabelValue(std::string_view value);

}  // namespace sdk::metrics
