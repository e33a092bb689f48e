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

#include "sdk/log/logger.h"
#include "sdk/trace/sampler.h"
#include "sdk/trace/span.h"

namespace sdk::trace {

class Exporter;

struct TracingSettings {
  std::string address;              // host:port of the collector's OTLP/gRPC endpoint
  std::string propagation = "w3c";  // how contexts travel: only W3C's traceparent is read and sent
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

 private:
  friend class Span;
  void finish(std::unique_ptr<SpanRecord> record);

  TracingSettings settings_;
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
