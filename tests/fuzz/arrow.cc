// The Arrow decoder on any bytes (it reads what a host sends back, and what the tests compare).
// A decoded frame encodes, and decodes again to the same frame; a long frame also goes through
// long-to-wide, whose result must encode and decode the same way, except that its labels (texts
// of the long frame, bytes of any kind) come back as valid UTF-8: they travel as JSON, where each
// invalid byte becomes U+FFFD, as in Go.

#include <string>

#include "common/utf8.h"
#include "fuzz/fuzz_check.h"
#include "sdk/frames/arrow.h"
#include "sdk/frames/time_series.h"

namespace {

std::string validUtf8(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const common::Utf8Rune r = common::decodeUtf8(text.substr(i));
    out += common::validRune(r) ? text.substr(i, r.width) : "\uFFFD";
    i += r.width;
  }
  return out;
}

void checkRoundTrip(sdk::Frame frame) {
  auto bytes = sdk::marshalArrow(frame);
  ZK_FUZZ_CHECK(bytes.has_value(), "a decoded frame encodes");
  auto back = sdk::unmarshalArrow(*bytes);
  ZK_FUZZ_CHECK(back.has_value(), "an encoded frame decodes");
  for (sdk::Field& f : frame.fields) {
    if (!f.labels) continue;
    sdk::Labels labels;
    for (const auto& [key, value] : *f.labels) labels[validUtf8(key)] = validUtf8(value);
    f.labels = std::move(labels);
  }
  ZK_FUZZ_CHECK(*back == frame, "decode(encode(frame)) == frame");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto frame = sdk::unmarshalArrow(fuzzText(data, size));
  if (!frame) return 0;
  checkRoundTrip(*frame);  // its labels came from JSON: valid UTF-8 already
  if (sdk::timeSeriesSchema(*frame).type == sdk::TimeSeriesType::Long) {
    if (auto wide = sdk::longToWide(*frame)) checkRoundTrip(*wide);
  }
  return 0;
}
