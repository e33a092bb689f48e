#pragma once
// What a results body gave on its way to frames, as plain texts, so that the frozen route
// (legacy_results.h) and the current one (route_outcome.h) compare exactly.

#include <string>
#include <vector>

#include "common/error.h"
#include "sdk/frames/arrow.h"
#include "sdk/frames/frame.h"
#include "support/error_text.h"

namespace legacy_results {

struct FramesOutcome {
  // "" when the frames were built; "body: ..." when the body or its table failed, "frames: ..."
  // when its cells did not convert, each with the error's whole chain of texts and its blame.
  std::string failure;
  std::vector<std::string> arrowFrames;  // each frame as Grafana receives it
  std::vector<std::string> sourceNames;
  bool operator==(const FramesOutcome&) const = default;
};

inline void appendFrames(FramesOutcome& out, const std::vector<sdk::Frame>& frames) {
  for (const sdk::Frame& frame : frames) {
    auto bytes = sdk::marshalArrow(frame);
    out.arrowFrames.push_back(bytes ? std::move(*bytes) : "arrow error: " + bytes.error().text());
  }
}

inline void appendFrames(FramesOutcome& out, const common::Result<std::vector<sdk::Frame>>& frames) {
  if (!frames) {
    out.failure = "frames: " + test::errorChain(frames.error());
    return;
  }
  appendFrames(out, *frames);
}

}  // namespace legacy_results
