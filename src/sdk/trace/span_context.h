#pragma once
// A span's identity as W3C Trace Context carries it: the "traceparent" header Grafana sends in a
// call's gRPC metadata and the plugin sends on to the query service.
//   auto parent = sdk::trace::parseTraceparent("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
//   std::string header = sdk::trace::formatTraceparent(*parent);
// Plain values; the id source is safe from any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sdk::trace {

using TraceId = std::array<uint8_t, 16>;
using SpanId = std::array<uint8_t, 8>;

struct SpanContext {
  TraceId traceId{};
  SpanId spanId{};
  bool sampled = false;

  // W3C: all-zero ids are invalid.
  bool valid() const;
  bool operator==(const SpanContext&) const = default;
};

// The context of a "traceparent" value ("00-<32 hex>-<16 hex>-<2 hex>"); nullopt for anything
// else, as W3C asks (upper-case hex, version ff, zero ids). A later version is read by its first
// four parts.
std::optional<SpanContext> parseTraceparent(std::string_view value);
// "00-<trace id>-<span id>-01" (or "-00" when not sampled).
std::string formatTraceparent(const SpanContext& context);

// The context of an "uber-trace-id" value (Jaeger's "<trace id>:<span id>:<parent>:<flags>", hex,
// leading zeros optional, ":" also as "%3A"); nullopt for anything else.
std::optional<SpanContext> parseUberTraceId(std::string_view value);
// "<32 hex>:<16 hex>:0:1" (or ":0" when not sampled).
std::string formatUberTraceId(const SpanContext& context);

// Fresh random ids, never all zero.
TraceId newTraceId();
SpanId newSpanId();

// Lower-case hex of the bytes.
std::string hex(const uint8_t* bytes, size_t size);

}  // namespace sdk::trace
