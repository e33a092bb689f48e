#pragma once
// The process's tracer: made once from the environment Grafana gives the plugin, before any call
// is served, and left alone after. It starts spans (sampled as the settings say) and hands ended
// ones to its exporter, which sends them in batches from a thread of its own.
//   auto settings = sdk::trace::tracingSettings(std::getenv, log);   // nullopt: tracing is off
//   sdk::trace::Tracer tracer(*settings, log);
//   sdk::trace::installTracer(&tracer);
//   sdk::trace::Span call = sdk::trace::startCallSpan("QueryData", parentFromMetadata);
// Thread-safe: settings and sampler are read-only (the sampler guards its own balance), and the
// exporter's queue is guarded by its mutex. The installed pointer is written once, before serving.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk/log/logger.h"
#include "sdk/trace/sampler.h"
#include "sdk/trace/span.h"

namespace sdk::trace {

class Exporter;

struct TracingSettings {
  std::string address;              // host:port of the collector's OTLP/gRPC endpoint
  // How contexts travel: "w3c" (the "traceparent" header), "jaeger" ("uber-trace-id"), or both
  // separated by a comma; read in that order, each one sent.
  std::string propagation = "w3c";
  std::string samplerType;
  double samplerParam = 1;
  std::string serviceName = "zorvik-kql-datasource";
  std::string serviceVersion;
  // Batching: spans wait at most `scheduleDelay` (or until a batch is full) and at most
  // `maxQueue` wait at all; more are dropped rather than held.
  std::chrono::milliseconds scheduleDelay{5000};
  size_t maxQueue = 2048;
  size_t maxBatch = 512;
  std::chrono::milliseconds exportTimeout{10000};
};

// The settings from GF_INSTANCE_OTLP_ADDRESS, _PROPAGATION, _SAMPLER_TYPE, _SAMPLER_PARAM,
// GF_PLUGIN_VERSION and OpenTelemetry's OTEL_BSP_SCHEDULE_DELAY and OTEL_BSP_MAX_QUEUE_SIZE;
// nullopt without an address. A value that does not read is warned about and left at its default.
std::optional<TracingSettings> tracingSettings(const std::function<const char*(const char*)>& getenv,
                                               const Logger& log);

class Tracer {
 public:
  Tracer(TracingSettings settings, Logger log);
  ~Tracer();  // exports what is left, within a moment, and stops the exporter's thread
  Tracer(const Tracer&) = delete;
  Tracer& operator=(const Tracer&) = delete;

  // A span under `parent` (a new trace without one), recorded when the trace is sampled.
  Span start(std::string_view name, SpanKind kind, const std::optional<SpanContext>& parent);
  // Exports every span ended so far; waits at most `limit`.
  void flush(std::chrono::milliseconds limit);
  // Spans dropped because the queue was full.
  uint64_t dropped() const;

  // The context the headers carry, by the propagation's formats in order; `header` gives a
  // header's value by its lower-case name.
  std::optional<SpanContext> extract(const std::function<std::optional<std::string>(std::string_view)>& header) const;
  // The headers that carry `context` on, one per format, names as Go writes them.
  std::vector<std::pair<std::string, std::string>> inject(const SpanContext& context) const;

 private:
  friend class Span;
  void finish(std::unique_ptr<SpanRecord> record);

  TracingSettings settings_;
  bool w3c_ = false;
  bool jaeger_ = false;
  Sampler sampler_;
  std::unique_ptr<Exporter> exporter_;
};

// The tracer of the process, or nullptr while tracing is off. Installed before serving.
void installTracer(Tracer* tracer);
Tracer* installedTracer();

// The span of one call from Grafana, under the context Grafana sent ("traceparent" in the call's
// metadata, nullopt when there was none or it did not read); does nothing while tracing is off.
Span startCallSpan(std::string_view name, const std::optional<SpanContext>& parent);

}  // namespace sdk::trace
