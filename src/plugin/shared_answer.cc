#include "plugin/shared_answer.h"

#include <cstdint>

#include "sdk/frames/arrow.h"

namespace plugin {
namespace {

constexpr std::string_view kMagic = "ZKSA\x01";
constexpr uint8_t kHadExecutedQuery = 1;

void putNumber(std::string& out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

bool takeNumber(std::string_view& in, uint64_t& value) {
  if (in.size() < 8) return false;
  value = 0;
  for (int i = 0; i < 8; ++i) value |= uint64_t{static_cast<unsigned char>(in[i])} << (8 * i);
  in.remove_prefix(8);
  return true;
}

}  // namespace

common::Result<std::string> encodeSharedAnswer(const sdk::DataResponse& response) {
  std::string out(kMagic);
  putNumber(out, response.frames.size());
  for (const sdk::Frame& frame : response.frames) {
    uint8_t flags = 0;
    common::Result<std::string> arrow;
    if (frame.meta && !frame.meta->executedQueryString.empty()) {
      sdk::Frame stripped = frame;
      stripped.meta->executedQueryString.clear();
      flags |= kHadExecutedQuery;
      arrow = sdk::marshalArrow(std::move(stripped));
    } else {
      arrow = sdk::marshalArrow(frame);
    }
    if (!arrow) return std::unexpected(std::move(arrow.error()));
    out += static_cast<char>(flags);
    putNumber(out, arrow->size());
    out += *arrow;
  }
  return out;
}

common::Result<sdk::DataResponse> decodeSharedAnswer(std::string_view in, std::string_view queryText) {
  if (!in.starts_with(kMagic)) return common::fail("shared answer: unknown format");
  in.remove_prefix(kMagic.size());
  uint64_t count = 0;
  // Each frame takes at least its flags and length: a count beyond that is a broken value.
  if (!takeNumber(in, count) || count > in.size() / 9) return common::fail("shared answer: bad frame count");
  sdk::DataResponse response;
  response.frames.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t length = 0;
    if (in.empty()) return common::fail("shared answer: truncated");
    const uint8_t flags = static_cast<uint8_t>(in[0]);
    in.remove_prefix(1);
    if (!takeNumber(in, length) || length > in.size()) return common::fail("shared answer: truncated");
    auto frame = sdk::unmarshalArrow(in.substr(0, length));
    if (!frame) return std::unexpected(common::wrap("shared answer", frame.error()));
    in.remove_prefix(length);
    if (flags & kHadExecutedQuery) {
      if (!frame->meta) frame->meta = sdk::FrameMeta{};
      frame->meta->executedQueryString = std::string(queryText);
    }
    response.frames.push_back(std::move(*frame));
  }
  if (!in.empty()) return common::fail("shared answer: trailing bytes");
  return response;
}

}  // namespace plugin
