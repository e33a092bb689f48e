/*
 * Turns an answer's frames into one byte string and back. A value is a five-byte magic, a frame
 * count and, for each frame, a flags byte, the raw length if it is deflated, the stored length and
 * the bytes. Only frames are written, so an answer's error text would be lost on the way. The
 * decoder works by shrinking one view from the front, checks each length before using it, and ends
 * with an error unless the view is used up exactly.
 */
#include "plugin/shared_answer.h"

#include <zlib.h>

#include <cstdint>
#include <limits>

#include "sdk/frames/arrow.h"

namespace plugin {
namespace {

constexpr std::string_view kMagic = "ZKSA\x02";
constexpr size_t kMagicBytes = 5;
constexpr uint8_t kHadExecutedQuery = 1;
constexpr uint8_t kDeflated = 2;
constexpr size_t kDeflateFrom = 512;

// Little-endian whatever the host's byte order, so that different machines read the same value:
// 300 becomes 2c 01 and six zero bytes.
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

// The deflated bytes, when they save an eighth or more.
std::optional<std::string> deflated(std::string_view raw) {
  if (raw.size() < kDeflateFrom || uint64_t{raw.size()} > uint64_t{std::numeric_limits<uLong>::max()})
    return std::nullopt;
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string out(size, '\0');
  // `size` goes in as the buffer's capacity and comes out as the deflated length. For 800 raw
  // bytes the result is kept up to 700; a zlib failure just leaves the frame raw.
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), Z_BEST_SPEED) != Z_OK ||
      size > raw.size() - raw.size() / 8)
    return std::nullopt;
  out.resize(size);
  return out;
}

// Allocates `size` bytes up front, so the caller must hold it against its bound first. A stream
// with more bytes fails in uncompress, one with fewer in the comparison with `got`.
common::Result<std::string> inflated(std::string_view in, uint64_t size) {
  std::string out(static_cast<size_t>(size), '\0');
  uLongf got = static_cast<uLongf>(size);
  if (uint64_t{in.size()} > uint64_t{std::numeric_limits<uLong>::max()} ||
      uncompress(reinterpret_cast<Bytef*>(out.data()), &got, reinterpret_cast<const Bytef*>(in.data()),
                 static_cast<uLong>(in.size())) != Z_OK ||
      got != size)
    return common::fail("shared answer: bad deflated frame");
  return out;
}

}  // namespace

common::Result<std::string> encodeSharedAnswer(const sdk::DataResponse& response, size_t* rawBytes) {
  std::string out(kMagic.data(), kMagicBytes);
  putNumber(out, response.frames.size());
  size_t raw = out.size();
  for (const sdk::Frame& frame : response.frames) {
    uint8_t flags = 0;
    common::Result<std::string> arrow;
    if (frame.meta && !frame.meta->executedQueryString.empty()) {
      // The response is const, so the text is cleared in a copy.
      sdk::Frame stripped = frame;
      stripped.meta->executedQueryString.clear();
      flags |= kHadExecutedQuery;
      arrow = sdk::marshalArrow(std::move(stripped));
    } else {
      arrow = sdk::marshalArrow(frame);
    }
    if (!arrow) return std::unexpected(std::move(arrow.error()));
    // Counts the frame as if stored raw, without the second length that a deflated one carries.
    raw += 1 + 8 + arrow->size();
    std::optional<std::string> packed = deflated(*arrow);
    if (packed) flags |= kDeflated;
    out += static_cast<char>(flags);
    if (packed) putNumber(out, arrow->size());
    const std::string& bytes = packed ? *packed : *arrow;
    putNumber(out, bytes.size());
    out += bytes;
  }
  if (rawBytes) *rawBytes = raw;
  return out;
}

common::Result<sdk::DataResponse> decodeSharedAnswer(std::string_view in, std::string_view queryText,
                                                     size_t maxBytes) {
  if (in.size() < kMagicBytes || in.substr(0, kMagicBytes) != std::string_view(kMagic.data(), kMagicBytes))
    return common::fail("shared answer: unknown format");
  in.remove_prefix(kMagicBytes);
  uint64_t count = 0;
  // Each frame takes at least its flags and length: a count beyond that is a broken value.
  if (!takeNumber(in, count) || count > in.size() / 9) return common::fail("shared answer: bad frame count");
  sdk::DataResponse response;
  response.frames.reserve(count);
  uint64_t budget = maxBytes;
  for (uint64_t i = 0; i < count; ++i) {
    if (in.empty()) return common::fail("shared answer: truncated");
    const uint8_t flags = static_cast<uint8_t>(in[0]);
    in.remove_prefix(1);
    uint64_t rawLength = 0, length = 0;
    if ((flags & kDeflated) && !takeNumber(in, rawLength)) return common::fail("shared answer: truncated");
    if (!takeNumber(in, length) || length > in.size()) return common::fail("shared answer: truncated");
    const std::string_view bytes = in.substr(0, static_cast<size_t>(length));
    in.remove_prefix(static_cast<size_t>(length));
    std::string unpacked;
    if (flags & kDeflated) {
      // The deflated frames share one budget: with a bound of 100, frames of 60 and 50 fail at the
      // second, as 40 are left. Comparing before subtracting keeps the unsigned budget from
      // wrapping.
      if (rawLength > budget) return common::fail("shared answer: larger than the bound");
      budget -= rawLength;
      auto back = inflated(bytes, rawLength);
      if (!back) return std::unexpected(std::move(back.error()));
      unpacked = std::move(*back);
    }
    auto frame = sdk::unmarshalArrow((flags & kDeflated) ? std::string_view(unpacked) : bytes);
    if (!frame) return std::unexpected(common::wrap("shared answer", frame.error()));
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
