/*
 * Carries ended spans from the threads that made them to a collector, in batches sent by one
 * background thread. Callers push records onto a bounded queue under mu_, and the thread takes a
 * batch off, then converts and sends it with the lock released. Two running counts, queued_ and
 * finished_, let a flush know when the spans it waits for are dealt with. Destruction raises a
 * flag, cancels the export under way and joins the thread.
 */
#include "sdk/trace/exporter.h"

#include <grpcpp/grpcpp.h>

#include "otlp_trace.grpc.pb.h"

namespace sdk::trace {
namespace otlp = opentelemetry::proto::collector::trace::v1;

struct Exporter::Channel {
  std::unique_ptr<otlp::TraceService::Stub> stub;
  // Points at a local of run()'s loop, so it is set and cleared under mu_; the destructor can then
  // cancel through it without meeting a context that is gone.
  grpc::ClientContext* active = nullptr;  // the export under way, cut short by a stop; under mu_
};

namespace {

void setValue(otlp::AnyValue& out, const AttributeValue& value) {
  if (const auto* s = std::get_if<std::string>(&value)) out.set_string_value(*s);
  else if (const auto* i = std::get_if<int64_t>(&value)) out.set_int_value(*i);
  else if (const auto* d = std::get_if<double>(&value)) out.set_double_value(*d);
  else if (const auto* b = std::get_if<bool>(&value)) out.set_bool_value(*b);
}

void addAttribute(google::protobuf::RepeatedPtrField<otlp::KeyValue>& out, const std::string& key,
                  const AttributeValue& value) {
  otlp::KeyValue* kv = out.Add();
  kv->set_key(key);
  setValue(*kv->mutable_value(), value);
}

void toProto(const SpanRecord& r, otlp::Span& out) {
  out.set_trace_id(r.context.traceId.data(), r.context.traceId.size());
  out.set_span_id(r.context.spanId.data(), r.context.spanId.size());
  if (r.parentSpanId) out.set_parent_span_id(r.parentSpanId->data(), r.parentSpanId->size());
  out.set_flags(r.context.sampled ? 1 : 0);
  out.set_name(r.name);
  // The cast relies on SpanKind having OTLP's own numbers: 1 internal, 2 server, 3 client. Change
  // them only together.
  out.set_kind(static_cast<otlp::Span_SpanKind>(r.kind));
  out.set_start_time_unix_nano(r.startUnixNano);
  out.set_end_time_unix_nano(r.endUnixNano);
  for (const Attribute& a : r.attributes) addAttribute(*out.mutable_attributes(), a.key, a.value);
  if (r.failed) {
    out.mutable_status()->set_code(otlp::Status::STATUS_CODE_ERROR);
    out.mutable_status()->set_message(r.statusMessage);
  }
}

}  // namespace

Exporter::Exporter(const TracingSettings& settings, Logger log)
    : settings_(settings), log_(std::move(log)), channel_(std::make_unique<Channel>()) {
  // Grafana's collector address is host:port without TLS, as its own plugins' exporters take it.
  channel_->stub = otlp::TraceService::NewStub(grpc::CreateChannel(settings_.address, grpc::InsecureChannelCredentials()));
  // Started last, as run() uses the stub at once.
  thread_ = std::thread([this] { run(); });
}

Exporter::~Exporter() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    if (channel_->active) channel_->active->TryCancel();
  }
  wake_.notify_all();
  thread_.join();
}

void Exporter::add(std::unique_ptr<SpanRecord> record) {
  bool batchFull = false;
  {
    std::lock_guard lock(mu_);
    // The bound counts waiting spans only; a batch being sent has already left the queue. A span
    // refused here does not raise queued_, so no flush waits for it.
    if (stopping_ || queue_.size() >= settings_.maxQueue) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    queue_.push_back(std::move(record));
    ++queued_;
    batchFull = queue_.size() >= settings_.maxBatch;
  }
  if (batchFull) wake_.notify_one();
}

void Exporter::flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // With 10 queued and 7 finished, this waits for the 3 outstanding; spans added later do not
  // extend the wait, because the queue is emptied in order.
  const uint64_t target = queued_;
  flushing_ = true;
  wake_.notify_one();
  drained_.wait_for(lock, limit, [&] { return finished_ >= target; });
}

void Exporter::run() {
  bool failing = false;  // the last export failed: said once until one goes through
  std::unique_lock lock(mu_);
  for (;;) {
    // A timeout also goes on to the sending loop, so a lone span waits about scheduleDelay at most
    // while the thread is idle.
    wake_.wait_for(lock, settings_.scheduleDelay,
                   [&] { return stopping_ || flushing_ || queue_.size() >= settings_.maxBatch; });
    // Stopping sends what is left, one batch after another, as a flush does.
    while (!queue_.empty()) {
      std::vector<std::unique_ptr<SpanRecord>> batch;
      // With maxBatch 100 and 250 spans waiting, the batches are 100, 100 and 50.
      while (!queue_.empty() && batch.size() < settings_.maxBatch) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      // Building and sending run unlocked, so add() never waits for the network.
      lock.unlock();
      otlp::ExportTraceServiceRequest request;
      otlp::ResourceSpans* resource = request.add_resource_spans();
      addAttribute(*resource->mutable_resource()->mutable_attributes(), "service.name", settings_.serviceName);
      if (!settings_.serviceVersion.empty())
        addAttribute(*resource->mutable_resource()->mutable_attributes(), "service.version", settings_.serviceVersion);
      otlp::ScopeSpans* scope = resource->add_scope_spans();
      scope->mutable_scope()->set_name(settings_.serviceName);
      for (const auto& record : batch) toProto(*record, *scope->add_spans());
      grpc::ClientContext context;
      // A gRPC call has no deadline by default, and a silent collector would hold this thread for
      // good.
      context.set_deadline(std::chrono::system_clock::now() + settings_.exportTimeout);
      lock.lock();
      // A stop during the building of the request found no active context to cancel. Checking the
      // flag under the same lock that publishes the context closes that gap.
      if (stopping_) context.TryCancel();
      channel_->active = &context;
      lock.unlock();
      otlp::ExportTraceServiceResponse response;
      const grpc::Status status = channel_->stub->Export(&context, request, &response);
      if (!status.ok() && !failing) {
        log_.debug("could not export spans", {{"error", status.error_message()}, {"spans", std::to_string(batch.size())}});
      }
      failing = !status.ok();
      lock.lock();
      channel_->active = nullptr;
      // Failed batches count too, or a flush would wait out its whole limit for spans that are
      // gone.
      finished_ += batch.size();
      drained_.notify_all();
      // A stop that meets a collector away drops the rest rather than wait for it.
      if (stopping_ && failing) {
        finished_ += queue_.size();
        queue_.clear();
      }
    }
    // The lock has been held since the queue was seen empty, so no flush request with spans still
    // waiting is wiped out here.
    flushing_ = false;
    if (stopping_) return;
  }
}

}  // namespace sdk::trace
