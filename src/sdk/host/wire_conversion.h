#pragma once
// The wire conversion of the plugin protocol: each sdk message to its generated protobuf type and
// back. Only this library's sources include it, so the generated types stay inside sdk_host;
// everyone else uses the byte encodings in protocol.h.
// Pure functions.

#include "backend.pb.h"
#include "common/error.h"
#include "sdk/host/data.h"
#include "sdk/host/diagnostics.h"
#include "sdk/host/resource.h"
#include "sdk/host/response_wire.h"

namespace sdk::detail {

// ---- From the wire ----
QueryDataRequest fromProto(const pluginv2::QueryDataRequest& p);
CheckHealthRequest fromProto(const pluginv2::CheckHealthRequest& p);
CallResourceRequest fromProto(const pluginv2::CallResourceRequest& p);
// Decodes every frame; fails on the first that does not read.
common::Result<QueryDataResponse> fromProto(pluginv2::QueryDataResponse& p);
CheckHealthResult fromProto(const pluginv2::CheckHealthResponse& p);
CallResourceResponse fromProto(pluginv2::CallResourceResponse& p);  // takes the body

// ---- To the wire ----
void toProto(const QueryDataRequest& r, pluginv2::QueryDataRequest* p);
void toProto(EncodedResponses&& r, pluginv2::QueryDataResponse* p);
void toProto(const CheckHealthRequest& r, pluginv2::CheckHealthRequest* p);
void toProto(const CheckHealthResult& r, pluginv2::CheckHealthResponse* p);
void toProto(const CallResourceRequest& r, pluginv2::CallResourceRequest* p);
void toProto(CallResourceResponse&& r, pluginv2::CallResourceResponse* p);

}  // namespace sdk::detail
