#pragma once
// Grafana's plugin protocol on gRPC: the services a plugin process offers, and the conversion of
// their messages to and from the sdk types. Generated protobuf types never leave this library;
// clients and tests use the byte encodings below.
//   auto services = sdk::makePluginServices(handlers, logger);
//   for (auto& s : services) builder.RegisterService(s.get());
// The services call the handlers concurrently from gRPC's threads; the encoders are pure.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/impl/service_type.h>

#include "common/error.h"
#include "sdk/host/call_queue.h"
#include "sdk/host/data.h"
#include "sdk/host/diagnostics.h"
#include "sdk/host/instance_manager.h"
#include "sdk/host/resource.h"
#include "sdk/log/logger.h"

namespace sdk {

// What the services do with each call. `tenantId` is the caller's "tenantid" metadata (usually
// empty). A CallError becomes gRPC UNIMPLEMENTED ("unimplemented") or UNKNOWN with its message.
struct ProtocolHandlers {
  std::function<CallResult<QueryDataResponse>(QueryDataRequest, std::string_view tenantId)> queryData;
  std::function<CallResult<CheckHealthResult>(CheckHealthRequest, std::string_view tenantId)> checkHealth;
  std::function<CallResult<CallResourceResponse>(CallResourceRequest, std::string_view tenantId)> callResource;
  // The process's metrics in Prometheus' text format, for CollectMetrics; empty: none.
  std::function<std::string()> collectMetrics;
  // The host asked the process to stop; must return promptly (the stop happens elsewhere).
  std::function<void()> shutdown;
};

struct PluginServicesOptions {
  // QueryData answers stay within this (at most kMaxResponseBytes), as encodeQueryDataResponse
  // describes.
  size_t maxResponseBytes = kMaxResponseBytes;
  // Where QueryData, and CheckHealth with CallResource, run; either may be left out, and those
  // calls then run on gRPC's own callback threads. The queues must outlive the server.
  CallQueue* dataCalls = nullptr;
  CallQueue* otherCalls = nullptr;
};

// pluginv2 Data (QueryData; chunked queries unimplemented), Diagnostics (CheckHealth;
// CollectMetrics with the collectMetrics text, or an empty payload without one), Resource (CallResource, one response message),
// grpc.health.v1.Health ("" and "plugin" SERVING) and plugin.GRPCController (Shutdown), all on
// gRPC's callback API. The three plugin calls run on the call queues; each hands its handler a
// cancel token (in the request) that is stopped when the caller cancels or its deadline passes,
// and a call cancelled by the time its handler returns is answered CANCELLED. A call the queue
// refuses is answered CANCELLED (its caller gave up), RESOURCE_EXHAUSTED (it waited too long) or
// UNAVAILABLE (the plugin is stopping). The rest answer at once on gRPC's threads. An exception
// escaping a call becomes INTERNAL and an error log line.
std::vector<std::unique_ptr<grpc::Service>> makePluginServices(ProtocolHandlers handlers, Logger logger,
                                                               PluginServicesOptions options = {});

// Byte encodings of each message, as they travel on the wire. Responses get the protocol's
// defaults filled in on the way out: a data response without a valid status (100-599) is sent with
// 200, or 500 when it carries an error; an error without a source is sent as source "plugin";
// frames without a reference ID get their query's. A frame that cannot be encoded turns its
// response into an error response, and so does running out of memory while encoding it. Frames
// are encoded in reference ID order; a query whose frames would take the message past
// `maxResponseBytes` (capped at kMaxResponseBytes) loses them and gets the error "the result is
// too large to send to Grafana: N bytes; narrow the query or add a take/limit" instead, N being
// the size of its encoded frames.
std::string encodeQueryDataRequest(const QueryDataRequest& request);
common::Result<QueryDataRequest> decodeQueryDataRequest(std::string_view bytes);
std::string encodeQueryDataResponse(QueryDataResponse response, size_t maxResponseBytes = kMaxResponseBytes);
// The same bytes as the QueryData service sends them: written by hand (response_wire.h) as pieces
// whose concatenation is what encodeQueryDataResponse gives, each frame's Arrow bytes a piece of
// its own that gRPC sends without copying.
std::vector<std::string> encodeQueryDataResponsePieces(QueryDataResponse response,
                                                       size_t maxResponseBytes = kMaxResponseBytes);
common::Result<QueryDataResponse> decodeQueryDataResponse(std::string_view bytes);
std::string encodeCheckHealthRequest(const CheckHealthRequest& request);
common::Result<CheckHealthRequest> decodeCheckHealthRequest(std::string_view bytes);
std::string encodeCheckHealthResult(const CheckHealthResult& result);
common::Result<CheckHealthResult> decodeCheckHealthResult(std::string_view bytes);
// CollectMetrics: an empty request, and the Prometheus text of the answer.
std::string encodeCollectMetricsRequest();
common::Result<std::string> decodeCollectMetricsText(std::string_view bytes);
std::string encodeCallResourceRequest(const CallResourceRequest& request);
common::Result<CallResourceRequest> decodeCallResourceRequest(std::string_view bytes);
std::string encodeCallResourceResponse(const CallResourceResponse& response);
common::Result<CallResourceResponse> decodeCallResourceResponse(std::string_view bytes);

}  // namespace sdk
