#pragma once
// Which traces the plugin records, as Grafana's GF_INSTANCE_OTLP_SAMPLER_TYPE and _PARAM say:
//   "const" (or unset)  param >= 1: every trace; below: none
//   "probabilistic"     that share of traces (0 to 1), decided by the trace id
//   "ratelimiting"      at most param new traces a second
//   "remote"            as "probabilistic" with param: the remote sampling service is not asked
// A span under a parent follows the parent's decision, so a trace is recorded whole or not at all.
//   auto sampler = sdk::trace::Sampler::fromSettings("probabilistic", 0.1);
//   bool recorded = sampler.sample(traceId, parent);
// Thread-safe: the rate limiter's balance is guarded by a mutex; the rest is read-only.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "sdk/trace/span_context.h"

namespace sdk::trace {

class Sampler {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // An unknown type samples as "const" does with its param.
  static Sampler fromSettings(std::string_view type, double param, Clock clock = std::chrono::steady_clock::now);

  bool sample(const TraceId& traceId, const std::optional<SpanContext>& parent) const;

 private:
  enum class Kind { Const, Ratio, RateLimit };
  struct Bucket {  // the rate limiter's credit, refilled at `param` a second up to max(param, 1)
    std::mutex mu;
    double balance = 0;
    std::chrono::steady_clock::time_point last{};
  };
  Sampler(Kind kind, double param, Clock clock);

  Kind kind_;
  double param_;
  Clock clock_;
  std::shared_ptr<Bucket> bucket_;
};

}  // namespace sdk::trace
