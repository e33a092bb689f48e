#pragma once
// The protobuf wire format of a pluginv2.QueryDataResponse written by hand, so that the frames'
// Arrow bytes go to gRPC as they are: a response is a few tags and lengths around them. The bytes
// are those the generated serialiser writes with deterministic output (entries in key order).
//   std::vector<std::string> pieces = sdk::queryDataResponseWire(std::move(entries));
// Pure functions.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace sdk {

// One query's answer once its frames are encoded, with the values the message carries.
struct EncodedDataResponse {
  std::vector<std::string> frames;  // Arrow IPC files
  std::string error;
  int32_t status = 0;
  std::string errorSource;
};

// By reference ID, in ascending order, each ID once.
using EncodedResponses = std::vector<std::pair<std::string, EncodedDataResponse>>;

// The message as pieces whose concatenation is its bytes: each frame moved in as a piece of its
// own, the bytes between frames in pieces of their own. No piece is empty.
std::vector<std::string> queryDataResponseWire(EncodedResponses&& responses);

}  // namespace sdk
