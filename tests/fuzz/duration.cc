// Duration texts. Errors start with Go's "time: "; a text without a sign parses with "+" in
// front to the same value and with "-" to its negation; the quoting of error texts is ASCII
// without control bytes (DEL passes, as in Go).

#include <string>

#include "common/duration.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzzText(data, size);
  auto d = common::parseDuration(text);
  if (!d) {
    ZK_FUZZ_CHECK(d.error().text().starts_with("time: "), "error text of Go's form");
  } else if (!text.empty() && text[0] != '+' && text[0] != '-') {
    auto plus = common::parseDuration("+" + std::string(text));
    auto minus = common::parseDuration("-" + std::string(text));
    ZK_FUZZ_CHECK(plus && *plus == *d, "+ changes nothing");
    ZK_FUZZ_CHECK(minus && *minus == -*d, "- negates");
  }
  for (char c : common::quoteDurationText(text)) {
    ZK_FUZZ_CHECK(c >= 0x20 && static_cast<unsigned char>(c) < 0x80, "quoted text is ASCII without control bytes");
  }
  return 0;
}
