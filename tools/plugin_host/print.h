#pragma once
// How `plugin-host` shows answers: health status and message; resource status, headers and body;
// each data response with its error and its frames as aligned tables with field types, notices
// and the executed query string.
//   std::cout << tools::formatQueryData(response);
// Pure functions.

#include <string>

#include "sdk/frames/frame.h"
#include "sdk/host/data.h"
#include "sdk/host/diagnostics.h"
#include "sdk/host/resource.h"

namespace tools {

std::string formatHealth(const sdk::CheckHealthResult& result);
std::string formatResource(const sdk::CallResourceResponse& response);
std::string formatQueryData(const sdk::QueryDataResponse& response);
std::string formatFrame(const sdk::Frame& frame);

}  // namespace tools
