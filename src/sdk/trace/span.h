#pragma once
// A span: one timed piece of a call (the call itself, a query, an exchange with the service),
// with attributes and an outcome, exported when it ends. A span made while tracing is off, or
// for a trace the sampler left out, records nothing and costs a few words; one for a trace left
// out still has a context, so that the service hears of the trace all the same.
//   sdk::trace::Span query = call.child("query");
//   query.set("grafana.query.ref_id", refId);
//   sdk::trace::Scope inside(query);                       // this thread's current span
//   auto exchange = sdk::trace::childOfCurrent("submit", sdk::trace::SpanKind::Client);
// A span belongs to the thread that uses it; ending hands its record to the tracer, which is
// thread-safe. The current span is per thread: work handed to another thread names its parent.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "sdk/trace/span_context.h"

namespace sdk::trace {

enum class SpanKind : uint8_t { Internal = 1, Server = 2, Client = 3 };

using AttributeValue = std::variant<std::string, int64_t, double, bool>;
struct Attribute {
  std::string key;
  AttributeValue value;
};

// What an ended span exports.
struct SpanRecord {
  SpanContext context;
  std::optional<SpanId> parentSpanId;
  std::string name;
  SpanKind kind = SpanKind::Internal;
  uint64_t startUnixNano = 0;
  uint64_t endUnixNano = 0;
  std::vector<Attribute> attributes;
  bool failed = false;
  std::string statusMessage;  // with `failed`
};

class Tracer;

class Span {
 public:
  Span() = default;  // does nothing
  Span(Span&& other) noexcept;
  Span& operator=(Span&& other) noexcept;
  ~Span() { end(); }

  // The span's identity, to hand on to the service; nullopt while tracing is off.
  std::optional<SpanContext> context() const;
  // The headers that carry this span's context on to a service, as the propagation says
  // ("Traceparent", "Uber-Trace-Id"); none while tracing is off.
  std::vector<std::pair<std::string, std::string>> propagationHeaders() const;
  // Whether this span is recorded (tracing on and the trace sampled).
  bool recording() const { return record_ != nullptr; }

  void set(std::string key, std::string value);
  void set(std::string key, int64_t value);
  void set(std::string key, bool value);
  // Marks the span failed; `message` must hold no query text and no secret.
  void fail(std::string message);
  // Ends and exports the span; later calls do nothing.
  void end();

  // A span within this one; does nothing when this one has no context.
  Span child(std::string_view name, SpanKind kind = SpanKind::Internal) const;

 private:
  friend class Tracer;
  Tracer* tracer_ = nullptr;
  SpanContext context_{};
  std::unique_ptr<SpanRecord> record_;
};

// Makes `span` the current span of this thread while the scope lasts.
class Scope {
 public:
  explicit Scope(const Span& span);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  const Span* previous_;
};

// This thread's current span, or nullptr.
const Span* currentSpan();
// A child of this thread's current span, or a span that does nothing when there is none.
Span childOfCurrent(std::string_view name, SpanKind kind = SpanKind::Internal);

}  // namespace sdk::trace
