/*
 * Reads the tracing settings from the environment and ties spans to the sampler and the exporter.
 * A started span gets its ids and the sampling decision, and a record only when sampled; on
 * ending, the record comes back through finish(), which stamps the time and queues it for export.
 * An installed tracer serves the whole process through one global pointer, and without it call
 * spans are inert.
 */
#include "sdk/trace/tracer.h"

#include <charconv>
#include <cstdlib>

#include "sdk/trace/exporter.h"

namespace sdk::trace {
namespace {

Tracer* gTracer = nullptr;  // written once before serving, read-only after

uint64_t nowUnixNano() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// All of the text must be the number: "5s" and " 5" give nullopt, and so does "-1" for an unsigned
// type.
template <class T>
std::optional<T> number(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The formats a propagation text names; unknown words are left out.
std::pair<bool, bool> formatsOf(std::string_view propagation) {
  // " w3c , jaeger" turns both on. Only spaces are trimmed and case matters, so "W3C" counts as
  // unknown.
  bool w3c = false, jaeger = false;
  while (!propagation.empty()) {
    const size_t comma = propagation.find(',');
    std::string_view word = propagation.substr(0, comma);
    while (!word.empty() && word.front() == ' ') word.remove_prefix(1);
    while (!word.empty() && word.back() == ' ') word.remove_suffix(1);
    w3c = w3c || word == "w3c";
    jaeger = jaeger || word == "jaeger";
    propagation = comma == std::string_view::npos ? std::string_view() : propagation.substr(comma + 1);
  }
  return {w3c, jaeger};
}

}  // namespace

std::optional<TracingSettings> tracingSettings(const std::function<const char*(const char*)>& getenv,
                                               const Logger& log) {
  // Unset and empty variables look the same to the code below: both leave the default in place.
  auto get = [&](const char* name) -> std::string_view {
    const char* value = getenv(name);
    return value ? std::string_view(value) : std::string_view();
  };
  TracingSettings s;
  s.address = std::string(get("GF_INSTANCE_OTLP_ADDRESS"));
  // The address is the switch: without one there is no tracing, and the other variables are not
  // even read.
  if (s.address.empty()) return std::nullopt;
  if (auto propagation = get("GF_INSTANCE_OTLP_PROPAGATION"); !propagation.empty()) s.propagation = propagation;
  // With no known format the tracer would neither read nor write a header. One known word is
  // enough: "w3c,other" passes without a warning.
  if (const auto [w3c, jaeger] = formatsOf(s.propagation); !w3c && !jaeger) {
    log.warn("unknown trace propagation; w3c is used", {{"propagation", s.propagation}});
    s.propagation = "w3c";
  }
  s.samplerType = std::string(get("GF_INSTANCE_OTLP_SAMPLER_TYPE"));
  if (auto param = get("GF_INSTANCE_OTLP_SAMPLER_PARAM"); !param.empty()) {
    if (auto value = number<double>(param)) s.samplerParam = *value;
    else log.warn("the sampler parameter is no number; 1 is used", {{"value", std::string(param)}});
  }
  s.serviceVersion = std::string(get("GF_PLUGIN_VERSION"));
  if (auto delay = get("OTEL_BSP_SCHEDULE_DELAY"); !delay.empty()) {
    if (auto ms = number<int64_t>(delay); ms && *ms > 0) s.scheduleDelay = std::chrono::milliseconds(*ms);
    else log.warn("OTEL_BSP_SCHEDULE_DELAY is no positive number of milliseconds", {{"value", std::string(delay)}});
  }
  if (auto size = get("OTEL_BSP_MAX_QUEUE_SIZE"); !size.empty()) {
    if (auto n = number<size_t>(size); n && *n > 0) s.maxQueue = *n;
    else log.warn("OTEL_BSP_MAX_QUEUE_SIZE is no positive number", {{"value", std::string(size)}});
  }
  // Has to follow the reading of maxQueue. With a queue of 100 and a batch of 512 the queue could
  // never hold a full batch, and spans would be dropped while the exporter sat out its delay.
  s.maxBatch = std::min(s.maxBatch, s.maxQueue);
  return s;
}

// The other members are built from settings_, not from the moved-from parameter, so settings_ must
// stay declared before them.
Tracer::Tracer(TracingSettings settings, Logger log)
    : settings_(std::move(settings)),
      w3c_(formatsOf(settings_.propagation).first),
      jaeger_(formatsOf(settings_.propagation).second),
      sampler_(Sampler::fromSettings(settings_.samplerType, settings_.samplerParam)),
      exporter_(std::make_unique<Exporter>(settings_, std::move(log))) {}

// Spans still queued get up to half a second here, because the exporter's own destructor cancels
// the export under way.
Tracer::~Tracer() { flush(std::chrono::milliseconds(500)); }

Span Tracer::start(std::string_view name, SpanKind kind, const std::optional<SpanContext>& parent) {
  Span span;
  span.tracer_ = this;
  // A child stays in its parent's trace but gets a span id of its own. The trace id must be set
  // before sampling, as the ratio sampler decides by it.
  span.context_.traceId = parent ? parent->traceId : newTraceId();
  span.context_.spanId = newSpanId();
  span.context_.sampled = sampler_.sample(span.context_.traceId, parent);
  // An unsampled span keeps its tracer and context, so its headers still tell the service that the
  // trace is not sampled.
  if (!span.context_.sampled) return span;
  span.record_ = std::make_unique<SpanRecord>();
  span.record_->context = span.context_;
  if (parent) span.record_->parentSpanId = parent->spanId;
  span.record_->name = std::string(name);
  span.record_->kind = kind;
  span.record_->startUnixNano = nowUnixNano();
  return span;
}

// Needs a non-null record. The end time is taken now, so time spent in the queue does not lengthen
// the span.
void Tracer::finish(std::unique_ptr<SpanRecord> record) {
  record->endUnixNano = nowUnixNano();
  exporter_->add(std::move(record));
}

void Tracer::flush(std::chrono::milliseconds limit) { exporter_->flush(limit); }

uint64_t Tracer::dropped() const { return exporter_->dropped(); }

std::optional<SpanContext> Tracer::extract(
    const std::function<std::optional<std::string>(std::string_view)>& header) const {
  // W3C is tried first when both formats are on; a missing or malformed traceparent falls through
  // to the Jaeger header.
  if (w3c_)
    if (auto value = header("traceparent"))
      if (auto context = parseTraceparent(*value)) return context;
  if (jaeger_)
    if (auto value = header("uber-trace-id"))
      if (auto context = parseUberTraceId(*value)) return context;
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> Tracer::inject(const SpanContext& context) const {
  std::vector<std::pair<std::string, std::string>> out;
  if (w3c_) out.emplace_back("Traceparent", formatTraceparent(context));
  if (jaeger_) out.emplace_back("Uber-Trace-Id", formatUberTraceId(context));
  return out;
}

// Stores the bare pointer without owning it. The tracer must outlive its spans, as ending a
// recorded span calls back into it.
void installTracer(Tracer* tracer) { gTracer = tracer; }
Tracer* installedTracer() { return gTracer; }

// Without a parent, start() opens a new trace and the sampler decides by its own rule.
Span startCallSpan(std::string_view name, const std::optional<SpanContext>& parent) {
  return gTracer ? gTracer->start(name, SpanKind::Server, parent) : Span{};
}

}  // namespace sdk::trace
