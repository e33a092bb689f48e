// The Arrow decoder on any bytes (it reads what a host sends back, and what the tests compare).
// A decoded frame encodes, and decodes again to the same frame; a long frame also goes through
// long-to-wide, whose result must encode and decode the same way.

#include "fuzz/fuzz_check.h"
#include "sdk/frames/arrow.h"
#include "sdk/frames/time_series.h"

namespace {

void checkRoundTrip(const sdk::Frame& frame) {
  auto bytes = sdk::marshalArrow(frame);
  ZK_FUZZ_CHECK(bytes.has_value(), "a decoded frame encodes");
  auto back = sdk::unmarshalArrow(*bytes);
  ZK_FUZZ_CHECK(back.has_value(), "an encoded frame decodes");
  ZK_FUZZ_CHECK(*back == frame, "decode(encode(frame)) == frame");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto frame = sdk::unmarshalArrow(fuzzText(data, size));
  if (!frame) return 0;
  checkRoundTrip(*frame);
  if (sdk::timeSeriesSchema(*frame).type == sdk::TimeSeriesType::Long) {
    if (auto wide = sdk::longToWide(*frame)) checkRoundTrip(*wide);
  }
  return 0;
}
