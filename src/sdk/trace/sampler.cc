/*
 * Decides whether a new trace is recorded. A parent's decision settles it; otherwise the kind
 * picks a fixed answer, a share worked out from the trace id, or a credit that refills with time.
 * Copies of a sampler share one credit, as the bucket is held by shared_ptr.
 */
#include "sdk/trace/sampler.h"

#include <algorithm>
#include <limits>

namespace sdk::trace {

Sampler::Sampler(Kind kind, double param, Clock clock)
    : kind_(kind), param_(param), clock_(std::move(clock)), bucket_(std::make_shared<Bucket>()) {
  bucket_->balance = std::max(param_, 1.0);
  bucket_->last = clock_();
}

Sampler Sampler::fromSettings(std::string_view type, double param, Clock clock) {
  if (type == "probabilistic" || type == "remote") return Sampler(Kind::Ratio, param, std::move(clock));
  if (type == "ratelimiting") return Sampler(Kind::RateLimit, param, std::move(clock));
  return Sampler(Kind::Const, param, std::move(clock));
}

bool Sampler::sample(const TraceId& traceId, const std::optional<SpanContext>& parent) const {
  if (parent) return parent->sampled;
  switch (kind_) {
    case Kind::Const: return param_ >= 1;
    case Kind::Ratio: {
      if (param_ >= 1) return true;
      // Written as a negation so that NaN is refused too, before the cast below.
      if (!(param_ > 0)) return false;
      // OpenTelemetry's ratio sampler: the trace id's last 8 bytes as a number below the bound.
      uint64_t low = 0;
      for (size_t i = 8; i < 16; ++i) low = low << 8 | traceId[i];
      low >>= 1;
      const auto bound = static_cast<uint64_t>(param_ * static_cast<double>(uint64_t{1} << 63));
      return low < bound;
    }
    case Kind::RateLimit: {
      std::lock_guard lock(bucket_->mu);
      const auto now = clock_();
      const double seconds = std::chrono::duration<double>(now - bucket_->last).count();
      bucket_->last = now;
      // The ceiling of at least 1 matters for small rates: at 0.5 a second the credit still
      // reaches 1 after two seconds, while a ceiling of 0.5 would never let a trace through.
      bucket_->balance = std::min(std::max(param_, 1.0), bucket_->balance + std::max(seconds, 0.0) * param_);
      if (bucket_->balance < 1) return false;
      bucket_->balance -= 1;
      return true;
    }
  }
  return false;
}

}  // namespace sdk::trace
