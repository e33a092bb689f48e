/*
 * Runs a gRPC trace service on loopback inside the test process and flattens what it accepts into
 * plain records. gRPC's threads enter through Export, which appends under the mutex; the accessors
 * take the same mutex to copy results out or to switch refusal on and off. start() makes the
 * object only once its server is listening, so the other methods can use the server and port
 * without checking them.
 */
#include "support/otlp_collector.h"

#include <mutex>

#include <grpcpp/grpcpp.h>

#include "otlp_trace.grpc.pb.h"
#include "sdk/trace/span_context.h"

namespace test {
namespace otlp = opentelemetry::proto::collector::trace::v1;

namespace {

std::string hexOf(const std::string& bytes) {
  return sdk::trace::hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

std::string textOf(const otlp::AnyValue& v) {
  switch (v.value_case()) {
    case otlp::AnyValue::kStringValue: return v.string_value();
    case otlp::AnyValue::kBoolValue: return v.bool_value() ? "true" : "false";
    case otlp::AnyValue::kIntValue: return std::to_string(v.int_value());
    case otlp::AnyValue::kDoubleValue: return std::to_string(v.double_value());
    default: return "?";
  }
}

}  // namespace

struct OtlpCollector::Impl final : otlp::TraceService::Service {
  mutable std::mutex mu;
  std::vector<CollectedSpan> spans;  // under mu
  size_t exports = 0;                // under mu
  bool refusing = false;             // under mu
  int port = 0;
  std::unique_ptr<grpc::Server> server;

  grpc::Status Export(grpc::ServerContext*, const otlp::ExportTraceServiceRequest* request,
                      otlp::ExportTraceServiceResponse*) override {
    std::lock_guard lock(mu);
    ++exports;
    if (refusing) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "refusing");
    for (const otlp::ResourceSpans& rs : request->resource_spans()) {
      // Resource attributes are sent once per group, so they are read once here and copied into
      // every span of the group.
      std::map<std::string, std::string> resource;
      for (const otlp::KeyValue& kv : rs.resource().attributes()) resource[kv.key()] = textOf(kv.value());
      for (const otlp::ScopeSpans& ss : rs.scope_spans()) {
        for (const otlp::Span& s : ss.spans()) {
          CollectedSpan c;
          c.traceId = hexOf(s.trace_id());
          c.spanId = hexOf(s.span_id());
          c.parentSpanId = hexOf(s.parent_span_id());
          c.name = s.name();
          c.kind = static_cast<int>(s.kind());
          c.failed = s.status().code() == otlp::Status::STATUS_CODE_ERROR;
          c.statusMessage = s.status().message();
          for (const otlp::KeyValue& kv : s.attributes()) c.attributes[kv.key()] = textOf(kv.value());
          c.resource = resource;
          spans.push_back(std::move(c));
        }
      }
    }
    return grpc::Status::OK;
  }
};

common::Result<std::unique_ptr<OtlpCollector>> OtlpCollector::start() {
  auto impl = std::make_unique<Impl>();
  grpc::ServerBuilder builder;
  // Port 0 lets the kernel choose. BuildAndStart writes the chosen number through this pointer,
  // and it stays 0 when the bind fails, which the check below relies on.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &impl->port);
  builder.RegisterService(impl.get());
  impl->server = builder.BuildAndStart();
  if (!impl->server || impl->port == 0) return common::fail("the collector stand-in could not listen");
  return std::unique_ptr<OtlpCollector>(new OtlpCollector(std::move(impl)));
}

OtlpCollector::OtlpCollector(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Shutdown waits for running Export calls to end, so no handler still uses the Impl when impl_ is
// destroyed after this body.
OtlpCollector::~OtlpCollector() { impl_->server->Shutdown(); }

std::string OtlpCollector::address() const { return "127.0.0.1:" + std::to_string(impl_->port); }

std::vector<CollectedSpan> OtlpCollector::spans() const {
  std::lock_guard lock(impl_->mu);
  return impl_->spans;
}

size_t OtlpCollector::exports() const {
  std::lock_guard lock(impl_->mu);
  return impl_->exports;
}

void OtlpCollector::setRefusing(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->refusing = on;
}

}  // namespace test
