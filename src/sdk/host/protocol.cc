#include "sdk/host/protocol.h"

#include <algorithm>
#include <climits>
#include <exception>
#include <utility>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>
#include <grpcpp/support/proto_buffer_reader.h>
#include <grpcpp/grpcpp.h>

#include "backend.grpc.pb.h"
#include "health.grpc.pb.h"
#include "plugin_control.grpc.pb.h"
#include "common/memory/memory_budget.h"
#include "sdk/host/response_budget.h"
#include "sdk/host/response_wire.h"
#include "sdk/host/wire_conversion.h"
#include "sdk/trace/tracer.h"

namespace sdk {
namespace {

using detail::fromProto;
using detail::toProto;

// The message for gRPC without copying the frames: each piece becomes a slice that owns it, and
// the memory budget's charge for the pieces goes back with the last of them gRPC lets go.
grpc::ByteBuffer toByteBuffer(std::vector<std::string>&& pieces,
                              std::shared_ptr<common::memory::BudgetLease> charge = nullptr) {
  struct Piece {
    std::string bytes;
    std::shared_ptr<common::memory::BudgetLease> charge;
  };
  std::vector<grpc::Slice> slices;
  slices.reserve(pieces.size());
  for (std::string& piece : pieces) {
    auto* owned = new Piece{std::move(piece), charge};
    slices.emplace_back(owned->bytes.data(), owned->bytes.size(), [](void* p) { delete static_cast<Piece*>(p); },
                        owned);
  }
  return grpc::ByteBuffer(slices.data(), slices.size());
}

std::string tenantOf(const grpc::ServerContextBase* context) {
  const auto& metadata = context->client_metadata();
  const auto it = metadata.find("tenantid");
  return it == metadata.end() ? std::string() : std::string(it->second.data(), it->second.size());
}

// The trace context Grafana sent with the call ("traceparent" or "uber-trace-id" in its metadata,
// as the propagation says), when tracing is on and it sent one that reads.
std::optional<trace::SpanContext> traceParentOf(const grpc::ServerContextBase* context) {
  const trace::Tracer* tracer = trace::installedTracer();
  if (!tracer) return std::nullopt;
  const auto& metadata = context->client_metadata();
  return tracer->extract([&](std::string_view key) -> std::optional<std::string> {
    const auto it = metadata.find(grpc::string_ref(key.data(), key.size()));
    if (it == metadata.end()) return std::nullopt;
    return std::string(it->second.data(), it->second.size());
  });
}

// The span of one call, as OpenTelemetry names a gRPC server's: "<service>/<method>".
trace::Span callSpan(std::string_view service, std::string_view method,
                     const std::optional<trace::SpanContext>& parent) {
  trace::Span span = trace::startCallSpan(std::string(service) + "/" + std::string(method), parent);
  span.set("rpc.system", std::string("grpc"));
  span.set("rpc.service", std::string(service));
  span.set("rpc.method", std::string(method));
  return span;
}

// Ends the call's span with the call's outcome.
void endCallSpan(trace::Span& span, const grpc::Status& status) {
  span.set("rpc.grpc.status_code", static_cast<int64_t>(status.error_code()));
  if (!status.ok()) span.fail(status.error_message());
  span.end();
}

// Keeps a missing operation distinguishable from a failed one: only the former is UNIMPLEMENTED.
// Other failures are UNKNOWN, with the handler's text as the message.
grpc::Status statusOf(const CallError& e) {
  if (e.kind == CallFailure::Unimplemented) return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, e.message);
  return grpc::Status(grpc::StatusCode::UNKNOWN, e.message);
}

// Nothing may escape into gRPC's threads: protobuf and allocation can throw, and so can plugin code.
template <class F>
grpc::Status guarded(const Logger& log, const char* method, F&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    log.error("plugin call failed with an exception", {{"method", method}, {"error", e.what()}});
  } catch (...) {
    log.error("plugin call failed with an exception", {{"method", method}});
  }
  // Reached from both catch blocks. The caller learns only which method failed; the exception's
  // text goes to the log.
  return grpc::Status(grpc::StatusCode::INTERNAL, std::string("internal error in ") + method);
}

struct Shared {
  ProtocolHandlers handlers;
  Logger log;
  PluginServicesOptions options;
};

const grpc::Status kCancelledStatus(grpc::StatusCode::CANCELLED, std::string(common::kCanceledText));

std::string waitedText(std::chrono::milliseconds waited) {
  if (waited < std::chrono::seconds(1)) return std::to_string(waited.count()) + " ms";
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(waited).count()) + " s";
}

grpc::Status refusalStatus(const CallQueue::Refused& r) {
  switch (r.why) {
    case CallQueue::Refusal::Cancelled: return kCancelledStatus;
    case CallQueue::Refusal::TimedOut:
      return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                          "the plugin is busy: waited " + waitedText(r.waited) + " for a free slot: " +
                              std::to_string(r.groupRunning) + " calls of this data source are running (at most " +
                              std::to_string(r.groupLimit) + " at once), " + std::to_string(r.running) +
                              " calls in all; try again later");
    case CallQueue::Refusal::ShuttingDown: break;
  }
  return grpc::Status(grpc::StatusCode::UNAVAILABLE, "the plugin is stopping");
}

// The group of a call on the queues: its data source instance (tenant, organisation and the data
// source's identity), so that the calls of one data source cannot hold every slot.
std::string callGroup(const std::string& tenant, const pluginv2::PluginContext& c) {
  const auto& ds = c.datasourceinstancesettings();
  return tenant + "\n" + std::to_string(c.orgid()) + "\n" + std::to_string(ds.id()) + "\n" + ds.uid();
}

// The plugin context of a serialised request whose field 1 it is (every request of the host
// protocol), read without decoding the rest; an empty one when it is not there.
pluginv2::PluginContext pluginContextOf(const grpc::ByteBuffer& request) {
  pluginv2::PluginContext context;
  grpc::ByteBuffer bytes(request);
  grpc::ProtoBufferReader reader(&bytes);
  google::protobuf::io::CodedInputStream in(&reader);
  for (uint32_t tag; (tag = in.ReadTag()) != 0;) {
    if (tag == ((1u << 3) | 2u)) {
      uint32_t length = 0;
      if (!in.ReadVarint32(&length)) break;
      const auto limit = in.PushLimit(static_cast<int>(std::min<uint32_t>(length, INT_MAX)));
      if (!context.MergePartialFromCodedStream(&in) || !in.ConsumedEntireMessage()) context.Clear();
      in.PopLimit(limit);
      break;
    }
    if (!google::protobuf::internal::WireFormatLite::SkipField(&in, tag)) break;
  }
  return context;
}

// A unary call that runs on a call queue: its cancellation (the caller gave up, its deadline
// passed) stops the source the handler's token comes from. Deletes itself when gRPC is done.
class QueuedUnaryReactor final : public grpc::ServerUnaryReactor {
 public:
  explicit QueuedUnaryReactor(std::stop_source source) : source_(std::move(source)) {}
  void OnCancel() override { source_.request_stop(); }
  void OnDone() override { delete this; }

 private:
  std::stop_source source_;
};

// Runs `body` (returning a grpc::Status, filling the response) on `queue`, or on the calling
// thread when there is none. A call cancelled by the time it returns is answered as cancelled.
template <class F>
grpc::ServerUnaryReactor* runQueued(const Shared& s, CallQueue* queue, const char* method, std::string group, F body) {
  std::stop_source source;
  auto* reactor = new QueuedUnaryReactor(source);
  auto run = [&s, reactor, method, source, body = std::move(body)]() mutable {
    grpc::Status status = guarded(s.log, method, [&] { return body(source.get_token()); });
    reactor->Finish(source.stop_requested() ? kCancelledStatus : status);
  };
  if (!queue) {
    run();
    return reactor;
  }
  queue->submit({source, std::move(run), [reactor](const CallQueue::Refused& r) { reactor->Finish(refusalStatus(r)); },
                 std::move(group)});
  return reactor;
}

template <class Message>
bool decodeRequest(const grpc::ByteBuffer* request, Message& message) {
  grpc::ByteBuffer bytes(*request);  // shares the slices; deserialising consumes it
  return grpc::SerializationTraits<Message>::Deserialize(&bytes, &message).ok();
}

template <class Message>
grpc::Status encodeResponse(const Message& message, grpc::ByteBuffer* response) {
  bool ownBuffer = false;
  return grpc::SerializationTraits<Message>::Serialize(message, response, &ownBuffer);
}

grpc::Status malformed(const char* what) {
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::string("malformed ") + what + " message");
}

// QueryData takes and gives raw bytes: its answer is written by queryDataResponseWire around the
// frames, which gRPC then sends from where they are.
class DataService final : public pluginv2::Data::WithRawCallbackMethod_QueryData<pluginv2::Data::CallbackService> {
 public:
  explicit DataService(std::shared_ptr<const Shared> s) : s_(std::move(s)) {}

  grpc::ServerUnaryReactor* QueryData(grpc::CallbackServerContext* context, const grpc::ByteBuffer* request,
                                      grpc::ByteBuffer* response) override {
    const std::string tenant = tenantOf(context);
    return runQueued(*s_, s_->options.dataCalls, "QueryData", callGroup(tenant, pluginContextOf(*request)),
                     [s = s_.get(), request, response, tenant, parent = traceParentOf(context)](std::stop_token cancel) {
                       trace::Span span = callSpan("pluginv2.Data", "QueryData", parent);
                       trace::Scope inside(span);
                       const grpc::Status status = [&] {
                         if (!s->handlers.queryData) return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unimplemented");
                         pluginv2::QueryDataRequest message;
                         if (!decodeRequest(request, message)) return malformed("QueryDataRequest");
                         QueryDataRequest r = fromProto(message);
                         r.cancel = cancel;
                         auto result = s->handlers.queryData(std::move(r), tenant);
                         // Answered CANCELLED whatever it holds: its frames are not worth encoding.
                         if (cancel.stop_requested()) return kCancelledStatus;
                         if (!result) return statusOf(result.error());
                         auto charge = std::make_shared<common::memory::BudgetLease>(common::memory::processBudget());
                         *response = toByteBuffer(queryDataResponseWire(encodeResponses(
                                                      std::move(*result), s->options.maxResponseBytes, charge.get())),
                                                  charge);
                         return grpc::Status::OK;
                       }();
                       endCallSpan(span, status);
                       return status;
                     });
  }

 private:
  std::shared_ptr<const Shared> s_;
};

// Both calls take raw bytes, so that a request that does not decode is answered INVALID_ARGUMENT
// (gRPC's own decoding answers such a call UNIMPLEMENTED, which reads as a missing feature).
using DiagnosticsBase = pluginv2::Diagnostics::WithRawCallbackMethod_CheckHealth<
    pluginv2::Diagnostics::WithRawCallbackMethod_CollectMetrics<pluginv2::Diagnostics::CallbackService>>;

class DiagnosticsService final : public DiagnosticsBase {
 public:
  explicit DiagnosticsService(std::shared_ptr<const Shared> s) : s_(std::move(s)) {}

  grpc::ServerUnaryReactor* CheckHealth(grpc::CallbackServerContext* context, const grpc::ByteBuffer* request,
                                        grpc::ByteBuffer* response) override {
    const std::string tenant = tenantOf(context);
    return runQueued(*s_, s_->options.otherCalls, "CheckHealth", callGroup(tenant, pluginContextOf(*request)),
                     [s = s_.get(), request, response, tenant, parent = traceParentOf(context)](std::stop_token cancel) {
                       trace::Span span = callSpan("pluginv2.Diagnostics", "CheckHealth", parent);
                       trace::Scope inside(span);
                       const grpc::Status status = [&] {
                         if (!s->handlers.checkHealth) return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unimplemented");
                         pluginv2::CheckHealthRequest message;
                         if (!decodeRequest(request, message)) return malformed("CheckHealthRequest");
                         CheckHealthRequest r = fromProto(message);
                         r.cancel = std::move(cancel);
                         auto result = s->handlers.checkHealth(std::move(r), tenant);
                         if (!result) return statusOf(result.error());
                         pluginv2::CheckHealthResponse out;
                         toProto(*result, &out);
                         return encodeResponse(out, response);
                       }();
                       endCallSpan(span, status);
                       return status;
                     });
  }

  // Reading the metrics takes no time worth a queue: answered on gRPC's thread.
  grpc::ServerUnaryReactor* CollectMetrics(grpc::CallbackServerContext* context, const grpc::ByteBuffer* request,
                                           grpc::ByteBuffer* response) override {
    grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
    reactor->Finish(guarded(s_->log, "CollectMetrics", [&] {
      pluginv2::CollectMetricsRequest message;
      if (!decodeRequest(request, message)) return malformed("CollectMetricsRequest");
      pluginv2::CollectMetricsResponse out;
      if (s_->handlers.collectMetrics) out.mutable_metrics()->set_prometheus(s_->handlers.collectMetrics());
      return encodeResponse(out, response);
    }));
    return reactor;
  }

 private:
  std::shared_ptr<const Shared> s_;
};

// A resource call: one response message, then the status, written once the handler has run on
// the queue; its cancellation stops the handler's token as for unary calls.
class ResourceReactor final : public grpc::ServerWriteReactor<pluginv2::CallResourceResponse> {
 public:
  explicit ResourceReactor(std::stop_source source) : source_(std::move(source)) {}
  void OnCancel() override { source_.request_stop(); }
  void OnDone() override { delete this; }

  void answer(const grpc::Status& status) {
    if (status.ok() && !source_.stop_requested()) {
      StartWriteAndFinish(&message_, grpc::WriteOptions(), status);
    } else {
      Finish(source_.stop_requested() ? kCancelledStatus : status);
    }
  }
  pluginv2::CallResourceResponse& message() { return message_; }

 private:
  std::stop_source source_;
  pluginv2::CallResourceResponse message_;
};

class ResourceService final : public pluginv2::Resource::CallbackService {
 public:
  explicit ResourceService(std::shared_ptr<const Shared> s) : s_(std::move(s)) {}

  grpc::ServerWriteReactor<pluginv2::CallResourceResponse>* CallResource(
      grpc::CallbackServerContext* context, const pluginv2::CallResourceRequest* request) override {
    std::stop_source source;
    auto* reactor = new ResourceReactor(source);
    auto run = [s = s_.get(), reactor, request, source, tenant = tenantOf(context), parent = traceParentOf(context)] {
      trace::Span span = callSpan("pluginv2.Resource", "CallResource", parent);
      trace::Scope inside(span);
      reactor->answer(guarded(s->log, "CallResource", [&] {
        if (!s->handlers.callResource) return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unimplemented");
        CallResourceRequest r = fromProto(*request);
        r.cancel = source.get_token();
        auto result = s->handlers.callResource(std::move(r), tenant);
        if (!result) return statusOf(result.error());
        toProto(std::move(*result), &reactor->message());
        span.set("http.response.status_code", static_cast<int64_t>(reactor->message().code()));
        return grpc::Status::OK;
      }));
      span.end();
    };
    if (CallQueue* queue = s_->options.otherCalls) {
      queue->submit({source, std::move(run),
                     [reactor](const CallQueue::Refused& r) { reactor->answer(refusalStatus(r)); },
                     callGroup(tenantOf(context), request->plugincontext())});
    } else {
      run();
    }
    return reactor;
  }

 private:
  std::shared_ptr<const Shared> s_;
};

// The plugin client names the service "plugin"; "" asks about the server as a whole.
class HealthService final : public grpc::health::v1::Health::CallbackService {
 public:
  explicit HealthService(std::shared_ptr<const Shared> s) : s_(std::move(s)) {}

  grpc::ServerUnaryReactor* Check(grpc::CallbackServerContext* context, const grpc::health::v1::HealthCheckRequest* request,
                                  grpc::health::v1::HealthCheckResponse* response) override {
    grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
    reactor->Finish(guarded(s_->log, "Check", [&] {
      if (!request->service().empty() && request->service() != "plugin") {
        return grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown service");
      }
      response->set_status(grpc::health::v1::HealthCheckResponse::SERVING);
      return grpc::Status::OK;
    }));
    return reactor;
  }

 private:
  std::shared_ptr<const Shared> s_;
};

class ControllerService final : public plugin::GRPCController::CallbackService {
 public:
  explicit ControllerService(std::shared_ptr<const Shared> s) : s_(std::move(s)) {}

  grpc::ServerUnaryReactor* Shutdown(grpc::CallbackServerContext* context, const plugin::Empty*, plugin::Empty*) override {
    grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
    reactor->Finish(guarded(s_->log, "Shutdown", [&] {
      if (s_->handlers.shutdown) s_->handlers.shutdown();
      return grpc::Status::OK;
    }));
    return reactor;
  }

 private:
  std::shared_ptr<const Shared> s_;
};

}  // namespace

std::vector<std::unique_ptr<grpc::Service>> makePluginServices(ProtocolHandlers handlers, Logger logger,
                                                               PluginServicesOptions options) {
  auto shared = std::make_shared<const Shared>(Shared{std::move(handlers), std::move(logger), options});
  std::vector<std::unique_ptr<grpc::Service>> services;
  services.push_back(std::make_unique<DataService>(shared));
  services.push_back(std::make_unique<DiagnosticsService>(shared));
  services.push_back(std::make_unique<ResourceService>(shared));
  services.push_back(std::make_unique<HealthService>(shared));
  services.push_back(std::make_unique<ControllerService>(shared));
  return services;
}

}  // namespace sdk
