// Go's %q quoting. The result is in double quotes, valid UTF-8 without control bytes (everything
// else is escaped), and appending gives the same text.

#include <string>

#include "common/go_quote.h"
#include "common/utf8.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzzText(data, size);
  const std::string quoted = common::goQuote(text);
  ZK_FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"', "in double quotes");
  for (size_t i = 0; i < quoted.size();) {
    const common::Utf8Rune r = common::decodeUtf8(std::string_view(quoted).substr(i));
    ZK_FUZZ_CHECK(common::validRune(r), "valid UTF-8");
    ZK_FUZZ_CHECK(r.codePoint >= 0x20 && r.codePoint != 0x7f, "no control byte");
    i += r.width;
  }
  std::string appended = "x";
  common::appendGoQuoted(appended, text);
  ZK_FUZZ_CHECK(appended == "x" + quoted, "append and quote agree");
  return 0;
}
