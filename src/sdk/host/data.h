#pragma once
// Data queries: Grafana sends one request with any number of queries and expects one response per
// query reference ID. A failed query fails only its own response.
//   response.responses[query.refId] = sdk::DataResponse{.frames = {std::move(frame)}};
// Plain values.

#include <cstddef>
#include <cstdint>
#include <map>
#include <stop_token>
#include <string>
#include <vector>

#include "sdk/frames/frame.h"
#include "sdk/host/context.h"

namespace sdk {

// Unix epoch milliseconds, both ends as Grafana resolved them.
struct TimeRange {
  int64_t fromEpochMS = 0;
  int64_t toEpochMS = 0;
};

struct DataQuery {
  std::string refId;
  std::string queryType;
  int64_t maxDataPoints = 0;
  int64_t intervalMS = 0;  // the interval Grafana suggests for this query
  TimeRange timeRange;
  std::string json;  // the query model as JSON text
};

struct QueryDataRequest {
  PluginContext pluginContext;
  // Forwarded HTTP headers ("http_<Name>") and markers such as "FromAlert".
  std::map<std::string, std::string> headers;
  std::vector<DataQuery> queries;
  // Stopped when Grafana cancels the call, its deadline passes or the plugin is stopping.
  std::stop_token cancel = {};
};

// The answer to one query. Frames and an error may come together.
struct DataResponse {
  std::vector<Frame> frames;
  std::string error;  // empty when the query succeeded
  // HTTP-like status and "plugin"/"downstream". Left unset (0, ""), the framework sends 200, or
  // 500 and "plugin" when there is an error.
  int32_t status = 0;
  std::string errorSource;
};

struct QueryDataResponse {
  std::map<std::string, DataResponse> responses;  // by query reference ID
};

// The largest QueryDataResponse message sent: Grafana accepts messages of up to 2 GiB - 1 bytes
// from a plugin, and protobuf cannot write larger ones at all. The headroom covers gRPC's framing.
inline constexpr size_t kMaxResponseBytes = INT32_MAX - (size_t{16} << 20);

}  // namespace sdk
