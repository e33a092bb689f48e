/*
 * Gives a span its life from start to export. Without a tracer it is inert, with a tracer but no
 * record it only passes its context on, and with both it gathers data until end() hands the record
 * over. Scopes keep a per-thread pointer to the current span.
 */
#include "sdk/trace/span.h"

#include <utility>

#include "sdk/trace/tracer.h"

namespace sdk::trace {
namespace {

thread_local const Span* tCurrent = nullptr;

}  // namespace

Span::Span(Span&& other) noexcept
    : tracer_(std::exchange(other.tracer_, nullptr)), context_(other.context_), record_(std::move(other.record_)) {}

Span& Span::operator=(Span&& other) noexcept {
  if (this != &other) {
    // Exports the span about to be overwritten, which would otherwise be lost.
    end();
    tracer_ = std::exchange(other.tracer_, nullptr);
    context_ = other.context_;
    record_ = std::move(other.record_);
  }
  return *this;
}

std::optional<SpanContext> Span::context() const {
  if (!tracer_) return std::nullopt;
  return context_;
}

std::vector<std::pair<std::string, std::string>> Span::propagationHeaders() const {
  if (!tracer_) return {};
  return tracer_->inject(context_);
}

void Span::set(std::string key, std::string value) {
  if (record_) record_->attributes.push_back({std::move(key), std::move(value)});
}
void Span::set(std::string key, int64_t value) {
  if (record_) record_->attributes.push_back({std::move(key), value});
}
void Span::set(std::string key, bool value) {
  if (record_) record_->attributes.push_back({std::move(key), value});
}

void Span::fail(std::string message) {
  if (!record_) return;
  record_->failed = true;
  record_->statusMessage = std::move(message);
}

void Span::end() {
  // The move empties record_, so a second end() or the destructor exports nothing. tracer_ stays,
  // so children can still be started.
  if (record_ && tracer_) tracer_->finish(std::move(record_));
  record_.reset();
}

Span Span::child(std::string_view name, SpanKind kind) const {
  if (!tracer_) return {};
  return tracer_->start(name, kind, context_);
}

// Only the address is kept: the span must stay in place while the scope lasts, and scopes must
// close in reverse order.
Scope::Scope(const Span& span) : previous_(tCurrent) { tCurrent = &span; }
Scope::~Scope() { tCurrent = previous_; }

const Span* currentSpan() { return tCurrent; }

Span childOfCurrent(std::string_view name, SpanKind kind) {
  return tCurrent ? tCurrent->child(name, kind) : Span{};
}

}  // namespace sdk::trace
