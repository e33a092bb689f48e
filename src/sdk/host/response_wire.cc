#include "sdk/host/response_wire.h"

namespace sdk {
namespace {

// Tags: (field number << 3) | wire type; 2 is length-delimited, 0 a varint.
constexpr char kResponsesTag = (1 << 3) | 2;     // QueryDataResponse.responses, a map entry
constexpr char kEntryKeyTag = (1 << 3) | 2;      // the entry's key
constexpr char kEntryValueTag = (2 << 3) | 2;    // the entry's DataResponse
constexpr char kFramesTag = (1 << 3) | 2;        // DataResponse.frames
constexpr char kErrorTag = (2 << 3) | 2;         // DataResponse.error
constexpr char kStatusTag = (4 << 3) | 0;        // DataResponse.status
constexpr char kErrorSourceTag = (5 << 3) | 2;   // DataResponse.errorSource

size_t varintSize(uint64_t v) {
  size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}

void appendVarint(std::string& out, uint64_t v) {
  for (; v >= 0x80; v >>= 7) out += static_cast<char>((v & 0x7f) | 0x80);
  out += static_cast<char>(v);
}

size_t delimitedSize(size_t length) { return 1 + varintSize(length) + length; }

void appendDelimited(std::string& out, char tag, const std::string& bytes) {
  out += tag;
  appendVarint(out, bytes.size());
  out += bytes;
}

// proto3 leaves out fields at their default; an int32 goes out sign-extended to 64 bits.
size_t valueSize(const EncodedDataResponse& d) {
  size_t n = 0;
  for (const std::string& frame : d.frames) n += delimitedSize(frame.size());
  if (!d.error.empty()) n += delimitedSize(d.error.size());
  if (d.status != 0) n += 1 + varintSize(static_cast<uint64_t>(static_cast<int64_t>(d.status)));
  if (!d.errorSource.empty()) n += delimitedSize(d.errorSource.size());
  return n;
}

}  // namespace

std::vector<std::string> queryDataResponseWire(EncodedResponses&& responses) {
  std::vector<std::string> pieces;
  std::string between;  // bytes since the last frame
  for (auto& [refId, d] : responses) {
    const size_t value = valueSize(d);
    // A map entry always carries its key and value, even at their defaults.
    const size_t entry = delimitedSize(refId.size()) + delimitedSize(value);
    between += kResponsesTag;
    appendVarint(between, entry);
    appendDelimited(between, kEntryKeyTag, refId);
    between += kEntryValueTag;
    appendVarint(between, value);
    for (std::string& frame : d.frames) {
      between += kFramesTag;
      appendVarint(between, frame.size());
      pieces.push_back(std::move(between));
      between.clear();
      if (!frame.empty()) pieces.push_back(std::move(frame));
    }
    d.frames.clear();
    if (!d.error.empty()) appendDelimited(between, kErrorTag, d.error);
    if (d.status != 0) {
      between += kStatusTag;
      appendVarint(between, static_cast<uint64_t>(static_cast<int64_t>(d.status)));
    }
    if (!d.errorSource.empty()) appendDelimited(between, kErrorSourceTag, d.errorSource);
  }
  if (!between.empty()) pieces.push_back(std::move(between));
  return pieces;
}

}  // namespace sdk
