// RFC 3339 texts. A parsed instant written back in UTC parses to the same moment, whenever its
// year still has four digits.

#include <string>

#include "common/time_format.h"
#include "common/time_parse.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto t = common::parseRFC3339(fuzzText(data, size));
  if (!t) {
    ZK_FUZZ_CHECK(t.error().text().starts_with("parsing time \""), "error text of Go's form");
    return 0;
  }
  ZK_FUZZ_CHECK(t->nanos >= 0 && t->nanos < 1'000'000'000, "nanoseconds within a second");
  const std::string written = common::formatRFC3339Nano(*t);
  auto back = common::parseRFC3339(written);
  const bool fourDigitYear = written.size() > 4 && written[0] != '-' && written[4] == '-';
  ZK_FUZZ_CHECK(back.has_value() == fourDigitYear, "the written text parses when its year has four digits");
  if (back) {
    ZK_FUZZ_CHECK(back->seconds == t->seconds && back->nanos == t->nanos && back->utcOffsetSeconds == 0,
                  "the same moment, in UTC");
  }
  return 0;
}
