#include "sdk/host/protocol.h"

#include <algorithm>
#include <climits>
#include <exception>
#include <new>
#include <utility>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/wire_format_lite.h>
#include <grpcpp/support/proto_buffer_reader.h>
#include <grpcpp/grpcpp.h>

#include "backend.grpc.pb.h"
#include "health.grpc.pb.h"
#include "plugin_control.grpc.pb.h"
#include "common/memory/memory_budget.h"
#include "sdk/frames/arrow.h"
#include "sdk/host/response_wire.h"
#include "sdk/trace/tracer.h"

namespace sdk {
namespace {

// ---- From the wire ----

User fromProto(const pluginv2::User& p) { return User{p.login(), p.name(), p.email(), p.role()}; }

DataSourceInstanceSettings fromProto(const pluginv2::DataSourceInstanceSettings& p, const std::string& pluginId) {
  DataSourceInstanceSettings s;
  s.id = p.id();
  s.uid = p.uid();
  s.name = p.name();
  s.type = pluginId;
  s.url = p.url();
  s.user = p.user();
  s.database = p.database();
  s.basicAuthEnabled = p.basicauthenabled();
  s.basicAuthUser = p.basicauthuser();
  s.jsonData = p.jsondata();
  s.decryptedSecureJsonData.insert(p.decryptedsecurejsondata().begin(), p.decryptedsecurejsondata().end());
  s.lastUpdatedMS = p.lastupdatedms();
  s.apiVersion = p.apiversion();
  return s;
}

PluginContext fromProto(const pluginv2::PluginContext& p) {
  PluginContext c;
  c.orgId = p.orgid();
  c.pluginId = p.pluginid();
  c.pluginVersion = p.pluginversion();
  c.userAgent = p.useragent();
  c.apiVersion = p.apiversion();
  if (p.has_user()) c.user = fromProto(p.user());
  if (p.has_datasourceinstancesettings()) {
    c.dataSourceInstanceSettings = fromProto(p.datasourceinstancesettings(), p.pluginid());
  }
  c.grafanaConfig.insert(p.grafanaconfig().begin(), p.grafanaconfig().end());
  return c;
}

ResourceHeaders fromProto(const google::protobuf::Map<std::string, pluginv2::StringList>& p) {
  ResourceHeaders h;
  for (const auto& [name, list] : p) h[name].assign(list.values().begin(), list.values().end());
  return h;
}

QueryDataRequest fromProto(const pluginv2::QueryDataRequest& p) {
  QueryDataRequest r;
  r.pluginContext = fromProto(p.plugincontext());
  r.headers.insert(p.headers().begin(), p.headers().end());
  r.queries.reserve(static_cast<size_t>(p.queries_size()));
  for (const pluginv2::DataQuery& q : p.queries()) {
    DataQuery d;
    d.refId = q.refid();
    d.queryType = q.querytype();
    d.maxDataPoints = q.maxdatapoints();
    d.intervalMS = q.intervalms();
    d.timeRange = TimeRange{q.timerange().fromepochms(), q.timerange().toepochms()};
    d.json = q.json();
    r.queries.push_back(std::move(d));
  }
  return r;
}

CheckHealthRequest fromProto(const pluginv2::CheckHealthRequest& p) {
  CheckHealthRequest r;
  r.pluginContext = fromProto(p.plugincontext());
  r.headers.insert(p.headers().begin(), p.headers().end());
  return r;
}

CallResourceRequest fromProto(const pluginv2::CallResourceRequest& p) {
  CallResourceRequest r;
  r.pluginContext = fromProto(p.plugincontext());
  r.path = p.path();
  r.method = p.method();
  r.url = p.url();
  r.headers = fromProto(p.headers());
  r.body = p.body();
  return r;
}

common::Result<QueryDataResponse> fromProto(pluginv2::QueryDataResponse& p) {
  QueryDataResponse r;
  for (auto& [refId, d] : *p.mutable_responses()) {
    DataResponse out;
    out.error = d.error();
    out.status = d.status();
    out.errorSource = d.errorsource();
    for (const std::string& bytes : d.frames()) {
      auto frame = unmarshalArrow(bytes);
      if (!frame) return std::unexpected(common::wrap("response " + refId + ": bad frame", std::move(frame.error())));
      out.frames.push_back(std::move(*frame));
    }
    r.responses.emplace(refId, std::move(out));
  }
  return r;
}

CheckHealthResult fromProto(const pluginv2::CheckHealthResponse& p) {
  return CheckHealthResult{static_cast<HealthStatus>(p.status()), p.message(), p.jsondetails()};
}

CallResourceResponse fromProto(pluginv2::CallResourceResponse& p) {
  return CallResourceResponse{p.code(), fromProto(p.headers()), std::move(*p.mutable_body())};
}

// ---- To the wire ----

void toProto(const User& u, pluginv2::User* p) {
  p->set_login(u.login);
  p->set_name(u.name);
  p->set_email(u.email);
  p->set_role(u.role);
}

void toProto(const DataSourceInstanceSettings& s, pluginv2::DataSourceInstanceSettings* p) {
  p->set_id(s.id);
  p->set_uid(s.uid);
  p->set_name(s.name);
  p->set_url(s.url);
  p->set_user(s.user);
  p->set_database(s.database);
  p->set_basicauthenabled(s.basicAuthEnabled);
  p->set_basicauthuser(s.basicAuthUser);
  p->set_jsondata(s.jsonData);
  p->mutable_decryptedsecurejsondata()->insert(s.decryptedSecureJsonData.begin(), s.decryptedSecureJsonData.end());
  p->set_lastupdatedms(s.lastUpdatedMS);
  p->set_apiversion(s.apiVersion);
}

void toProto(const PluginContext& c, pluginv2::PluginContext* p) {
  p->set_orgid(c.orgId);
  p->set_pluginid(c.pluginId);
  p->set_pluginversion(c.pluginVersion);
  p->set_useragent(c.userAgent);
  p->set_apiversion(c.apiVersion);
  if (c.user) toProto(*c.user, p->mutable_user());
  if (c.dataSourceInstanceSettings) toProto(*c.dataSourceInstanceSettings, p->mutable_datasourceinstancesettings());
  p->mutable_grafanaconfig()->insert(c.grafanaConfig.begin(), c.grafanaConfig.end());
}

void toProto(const ResourceHeaders& h, google::protobuf::Map<std::string, pluginv2::StringList>* p) {
  for (const auto& [name, values] : h) {
    auto* list = (*p)[name].mutable_values();
    list->Reserve(static_cast<int>(values.size()));
    for (const std::string& v : values) list->Add(std::string(v));
  }
}

void toProto(const QueryDataRequest& r, pluginv2::QueryDataRequest* p) {
  toProto(r.pluginContext, p->mutable_plugincontext());
  p->mutable_headers()->insert(r.headers.begin(), r.headers.end());
  for (const DataQuery& d : r.queries) {
    pluginv2::DataQuery* q = p->add_queries();
    q->set_refid(d.refId);
    q->set_querytype(d.queryType);
    q->set_maxdatapoints(d.maxDataPoints);
    q->set_intervalms(d.intervalMS);
    q->mutable_timerange()->set_fromepochms(d.timeRange.fromEpochMS);
    q->mutable_timerange()->set_toepochms(d.timeRange.toEpochMS);
    q->set_json(d.json);
  }
}

// What a response entry costs on the wire besides its frames' bytes: the map entry's and the
// message's tags and length prefixes, the status, the key, the error and its source. Generous,
// so that the sum of these never underestimates the message.
constexpr size_t kEntryOverhead = 64;
constexpr size_t kFrameOverhead = 16;  // a frame's tag and length prefix
constexpr size_t kLongestOwnError = 160;  // the errors set below, with their numbers

size_t entryBytes(const std::string& refId, const DataResponse& d) {
  return kEntryOverhead + refId.size() + std::max(d.error.size(), kLongestOwnError) + d.errorSource.size();
}

// Frames are encoded one by one and dropped as soon as their bytes exist, so a large response is
// never held twice in frame form. The running total of the message decides whether a query's
// frames still fit; one that does not fit is still encoded to the end, to say how large it was.
// The bytes kept are charged to `charge` (when given) as the frames' memory goes back; a query
// whose bytes find no room in the budget is answered with the budget's text instead.
EncodedResponses encodeResponses(QueryDataResponse&& r, size_t maxBytes,
                                 common::memory::BudgetLease* charge = nullptr) {
  maxBytes = std::min(maxBytes, kMaxResponseBytes);
  EncodedResponses encoded;
  encoded.reserve(r.responses.size());
  size_t used = 0;  // bytes of the message so far, overestimated
  for (auto& [refId, d] : r.responses) {
    EncodedDataResponse out;
    const size_t fixedBytes = entryBytes(refId, d);
    size_t arrowBytes = 0;  // the frames' encodings
    size_t wireBytes = 0;   // the same with their prefixes
    bool tooLarge = false;
    // The frames kept so far go, and with them their charge.
    const auto dropFrames = [&] {
      if (charge)
        for (const std::string& kept : out.frames) charge->shrinkBy(kept.size());
      out.frames.clear();
    };
    try {
      for (Frame& frame : d.frames) {
        if (frame.refId.empty()) frame.refId = refId;
        auto bytes = marshalArrow(std::move(frame));
        frame = Frame{};
        if (!bytes) {
          dropFrames();
          d.error = common::wrap("failed to encode data frame", std::move(bytes.error())).text();
          d.errorSource.clear();
          tooLarge = false;
          wireBytes = 0;
          break;
        }
        arrowBytes += bytes->size();
        wireBytes += bytes->size() + kFrameOverhead;
        if (!tooLarge && used + fixedBytes + wireBytes > maxBytes) {
          tooLarge = true;
          dropFrames();
        }
        if (!tooLarge && charge && !charge->growTo(charge->bytes() + bytes->size())) {
          dropFrames();
          d.error = common::memory::budgetExceededText(common::memory::processBudget().limit());
          d.errorSource.clear();
          d.status = 0;
          wireBytes = 0;
          break;
        }
        if (!tooLarge) out.frames.push_back(std::move(*bytes));
      }
    } catch (const std::bad_alloc&) {
      dropFrames();
      d.error = "out of memory while encoding the result";
      d.errorSource.clear();
      d.status = 0;  // a status the handler set for its frames no longer holds
      tooLarge = false;
      wireBytes = 0;
    }
    d.frames.clear();
    if (tooLarge) {
      d.error = "the result is too large to send to Grafana: " + std::to_string(arrowBytes) +
                " bytes; narrow the query or add a take/limit";
      d.errorSource.clear();
      d.status = 0;
      wireBytes = 0;
    }
    used += entryBytes(refId, d) + wireBytes;
    // Grafana reads an unset status as 500 even without an error, and shows an error's source
    // only when one is given.
    int32_t status = d.status;
    if (status < 100 || status > 599) status = d.error.empty() ? 200 : 500;
    out.status = status;
    out.errorSource = !d.error.empty() && d.errorSource.empty() ? "plugin" : std::move(d.errorSource);
    out.error = std::move(d.error);
    encoded.emplace_back(refId, std::move(out));
  }
  return encoded;
}

void toProto(EncodedResponses&& r, pluginv2::QueryDataResponse* p) {
  for (auto& [refId, d] : r) {
    pluginv2::DataResponse& out = (*p->mutable_responses())[refId];
    for (std::string& frame : d.frames) out.add_frames(std::move(frame));
    out.set_status(d.status);
    out.set_error(std::move(d.error));
    out.set_errorsource(std::move(d.errorSource));
  }
}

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

void toProto(const CheckHealthRequest& r, pluginv2::CheckHealthRequest* p) {
  toProto(r.pluginContext, p->mutable_plugincontext());
  p->mutable_headers()->insert(r.headers.begin(), r.headers.end());
}

void toProto(const CheckHealthResult& r, pluginv2::CheckHealthResponse* p) {
  p->set_status(static_cast<pluginv2::CheckHealthResponse::HealthStatus>(r.status));
  p->set_message(r.message);
  p->set_jsondetails(r.jsonDetails);
}

void toProto(const CallResourceRequest& r, pluginv2::CallResourceRequest* p) {
  toProto(r.pluginContext, p->mutable_plugincontext());
  p->set_path(r.path);
  p->set_method(r.method);
  p->set_url(r.url);
  toProto(r.headers, p->mutable_headers());
  p->set_body(r.body);
}

void toProto(CallResourceResponse&& r, pluginv2::CallResourceResponse* p) {
  p->set_code(r.status);
  toProto(r.headers, p->mutable_headers());
  p->set_body(std::move(r.body));
}

// ---- Services ----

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

template <class Message, class T>
std::string encodeAs(T&& value) {
  Message m;
  toProto(std::forward<T>(value), &m);
  return m.SerializeAsString();
}

template <class Message, class T>
common::Result<T> decodeAs(std::string_view bytes, const char* what) {
  Message m;
  if (bytes.size() > static_cast<size_t>(INT_MAX) || !m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return common::fail(std::string("malformed ") + what + " message");
  }
  return fromProto(m);
}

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

std::string encodeQueryDataRequest(const QueryDataRequest& request) {
  return encodeAs<pluginv2::QueryDataRequest>(request);
}
common::Result<QueryDataRequest> decodeQueryDataRequest(std::string_view bytes) {
  return decodeAs<pluginv2::QueryDataRequest, QueryDataRequest>(bytes, "QueryDataRequest");
}
std::string encodeQueryDataResponse(QueryDataResponse response, size_t maxResponseBytes) {
  pluginv2::QueryDataResponse m;
  toProto(encodeResponses(std::move(response), maxResponseBytes), &m);
  std::string bytes;
  {
    google::protobuf::io::StringOutputStream stream(&bytes);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);  // map entries in key order
    m.SerializeToCodedStream(&coded);
  }
  return bytes;
}
std::vector<std::string> encodeQueryDataResponsePieces(QueryDataResponse response, size_t maxResponseBytes) {
  return queryDataResponseWire(encodeResponses(std::move(response), maxResponseBytes));
}
common::Result<QueryDataResponse> decodeQueryDataResponse(std::string_view bytes) {
  return decodeAs<pluginv2::QueryDataResponse, QueryDataResponse>(bytes, "QueryDataResponse");
}
std::string encodeCheckHealthRequest(const CheckHealthRequest& request) {
  return encodeAs<pluginv2::CheckHealthRequest>(request);
}
common::Result<CheckHealthRequest> decodeCheckHealthRequest(std::string_view bytes) {
  return decodeAs<pluginv2::CheckHealthRequest, CheckHealthRequest>(bytes, "CheckHealthRequest");
}
std::string encodeCheckHealthResult(const CheckHealthResult& result) {
  return encodeAs<pluginv2::CheckHealthResponse>(result);
}
common::Result<CheckHealthResult> decodeCheckHealthResult(std::string_view bytes) {
  return decodeAs<pluginv2::CheckHealthResponse, CheckHealthResult>(bytes, "CheckHealthResponse");
}
std::string encodeCollectMetricsRequest() { return pluginv2::CollectMetricsRequest().SerializeAsString(); }
common::Result<std::string> decodeCollectMetricsText(std::string_view bytes) {
  pluginv2::CollectMetricsResponse m;
  if (bytes.size() > static_cast<size_t>(INT_MAX) || !m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return common::fail("malformed CollectMetricsResponse message");
  }
  return m.metrics().prometheus();
}
std::string encodeCallResourceRequest(const CallResourceRequest& request) {
  return encodeAs<pluginv2::CallResourceRequest>(request);
}
common::Result<CallResourceRequest> decodeCallResourceRequest(std::string_view bytes) {
  return decodeAs<pluginv2::CallResourceRequest, CallResourceRequest>(bytes, "CallResourceRequest");
}
std::string encodeCallResourceResponse(const CallResourceResponse& response) {
  return encodeAs<pluginv2::CallResourceResponse>(CallResourceResponse(response));
}
common::Result<CallResourceResponse> decodeCallResourceResponse(std::string_view bytes) {
  return decodeAs<pluginv2::CallResourceResponse, CallResourceResponse>(bytes, "CallResourceResponse");
}

}  // namespace sdk
