/*
 * Keeps the process's metric families in one registry and writes them out as Prometheus text.
 * Callers get a family by name and update its series with relaxed atomics, without touching the
 * registry's lock again. exposition() walks the three maps under that lock, and Family::each takes
 * the family's own lock inside it, so the order is registry first, family second. Process figures
 * are read at that moment and appended last.
 */
#include "sdk/metrics/metrics.h"

#include <charconv>
#include <functional>

#include "sdk/platform/process_stats.h"

namespace sdk::metrics {
namespace {

struct Registry {
  std::mutex mu;
  // By name, so the text comes out in a stable order; the families are never removed.
  std::map<std::string, std::unique_ptr<Family<Counter>>, std::less<>> counters;
  std::map<std::string, std::unique_ptr<Family<Gauge>>, std::less<>> gauges;
  std::map<std::string, std::unique_ptr<Family<Histogram>>, std::less<>> histograms;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: metrics may be updated while the process exits
  return *r;
}

// Lookup and insertion happen under one lock, so two threads asking for a new name get the same
// family. The returned reference outlives the lock because the map holds a pointer to a family
// that is never erased.
template <class Metric>
Family<Metric>& familyIn(std::map<std::string, std::unique_ptr<Family<Metric>>, std::less<>>& families,
                         std::string_view name, std::string_view help, std::vector<std::string> labelNames) {
  std::lock_guard lock(registry().mu);
  auto it = families.find(name);
  if (it == families.end()) {
    it = families.emplace(std::string(name), std::make_unique<Family<Metric>>(std::string(name), std::string(help),
                                                                              std::move(labelNames)))
             .first;
  }
  return *it->second;
}

// The shortest text that reads back as `v` ("0.005", not "0.0050000000000000001").
std::string number(double v) {
  // The shortest form of a double takes at most 24 characters, so the conversion cannot run out of
  // room.
  char text[40];
  const auto end = std::to_chars(text, text + sizeof text, v).ptr;
  return std::string(text, end);
}

// `{a="x",b="y"}` with `extra` (already written, e.g. le="0.5") last; empty without labels.
std::string labelsText(const std::vector<std::string>& names, const LabelValues& values, const std::string& extra = "") {
  std::string out;
  // Stops at the shorter list, so a missing value drops its label. With names a and b, values x
  // and y and extra le="0.5", the result is {a="x",b="y",le="0.5"}.
  for (size_t i = 0; i < names.size() && i < values.size(); ++i) {
    out += out.empty() ? "{" : ",";
    out += names[i] + "=\"" + escapeLabelValue(values[i]) + "\"";
  }
  if (!extra.empty()) out += (out.empty() ? "{" : ",") + extra;
  if (!out.empty()) out += "}";
  return out;
}

void header(std::string& out, const std::string& name, const std::string& help, std::string_view type) {
  out += "# HELP " + name + " " + help + "\n# TYPE " + name + " " + std::string(type) + "\n";
}

// A figure that could not be read loses its header along with its sample, rather than showing as
// 0.
void processMetrics(std::string& out) {
  const platform::ProcessStats stats = platform::readProcessStats();
  if (stats.residentBytes) {
    header(out, "grafana_plugin_process_resident_memory_bytes", "Resident memory size in bytes.", "gauge");
    out += "grafana_plugin_process_resident_memory_bytes " + std::to_string(*stats.residentBytes) + "\n";
  }
  if (stats.openDescriptors) {
    header(out, "grafana_plugin_process_open_fds", "Number of open file descriptors.", "gauge");
    out += "grafana_plugin_process_open_fds " + std::to_string(*stats.openDescriptors) + "\n";
  }
  if (stats.threads) {
    header(out, "grafana_plugin_process_threads", "Number of OS threads in the process.", "gauge");
    out += "grafana_plugin_process_threads " + std::to_string(*stats.threads) + "\n";
  }
}

}  // namespace

void Histogram::observe(std::chrono::nanoseconds d) {
  const double seconds = std::chrono::duration<double>(d).count();
  // Bounds are inclusive: exactly 5 ms lands in slot 0, 7 ms in slot 1 (up to 0.01), and anything
  // over 300 s in slot 14, past the last bound.
  size_t i = 0;
  while (i < kBounds.size() && seconds > kBounds[i]) ++i;
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
  // A negative duration is counted in the first bucket but adds nothing, since the cast to
  // unsigned would turn it into a huge sum.
  sumNanos_.fetch_add(d.count() > 0 ? static_cast<uint64_t>(d.count()) : 0, std::memory_order_relaxed);
}

// Slots are loaded one after another, so an observation made meanwhile may or may not be in the
// copy.
std::array<uint64_t, Histogram::kBounds.size() + 1> Histogram::buckets() const {
  std::array<uint64_t, kBounds.size() + 1> out{};
  for (size_t i = 0; i < out.size(); ++i) out[i] = buckets_[i].load(std::memory_order_relaxed);
  return out;
}

Family<Counter>& counter(std::string_view name, std::string_view help, std::vector<std::string> labelNames) {
  return familyIn(registry().counters, name, help, std::move(labelNames));
}
Family<Gauge>& gauge(std::string_view name, std::string_view help, std::vector<std::string> labelNames) {
  return familyIn(registry().gauges, name, help, std::move(labelNames));
}
Family<Histogram>& histogram(std::string_view name, std::string_view help, std::vector<std::string> labelNames) {
  return familyIn(registry().histograms, name, help, std::move(labelNames));
}

std::string escapeLabelValue(std::string_view value) {
  std::string out;
  // Each input character is looked at once, so the backslashes added here are not escaped again.
  for (char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string exposition() {
  std::string out;
  Registry& r = registry();
  // Held until the text is complete, so a call that looks up a family waits meanwhile; updates to
  // series already at hand do not.
  std::lock_guard lock(r.mu);
  for (const auto& [name, family] : r.counters) {
    header(out, name, family->help(), "counter");
    family->each([&](const LabelValues& values, const Counter& c) {
      out += name + labelsText(family->labelNames(), values) + " " + std::to_string(c.value()) + "\n";
    });
  }
  for (const auto& [name, family] : r.gauges) {
    header(out, name, family->help(), "gauge");
    family->each([&](const LabelValues& values, const Gauge& g) {
      out += name + labelsText(family->labelNames(), values) + " " + std::to_string(g.value()) + "\n";
    });
  }
  for (const auto& [name, family] : r.histograms) {
    header(out, name, family->help(), "histogram");
    family->each([&](const LabelValues& values, const Histogram& h) {
      const auto buckets = h.buckets();
      // Prometheus buckets include all smaller ones: slot counts 2, 0, 3 are written as 2, 2, 5.
      uint64_t cumulative = 0;
      for (size_t i = 0; i < buckets.size(); ++i) {
        cumulative += buckets[i];
        const std::string le = i < Histogram::kBounds.size() ? number(Histogram::kBounds[i]) : "+Inf";
        out += name + "_bucket" + labelsText(family->labelNames(), values, "le=\"" + le + "\"") + " " +
               std::to_string(cumulative) + "\n";
      }
      const std::string labels = labelsText(family->labelNames(), values);
      out += name + "_sum" + labels + " " + number(h.sumSeconds()) + "\n";
      // Written from the running total, not h.count(), so that it equals the +Inf bucket even
      // while other threads are observing.
      out += name + "_count" + labels + " " + std::to_string(cumulative) + "\n";
    });
  }
  processMetrics(out);
  return out;
}

}  // namespace sdk::metrics
