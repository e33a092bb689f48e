// The service's status and error bodies. A decoded error record renders as one braced text;
// a body that decodes as a status also decodes as an error record (the integer fields are the
// status decoder's only extra checks).

#include <string>

#include "fuzz/fuzz_check.h"
#include "plugin/client/responses.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body = fuzzText(data, size);
  auto record = plugin::decodeErrorResponse(body);
  if (record) {
    const std::string text = plugin::renderErrorResponse(*record);
    ZK_FUZZ_CHECK(text.size() >= 2 && text.front() == '{' && text.back() == '}', "a braced record");
  }
  auto status = plugin::decodeQueryResponse(body);
  if (status) {
    ZK_FUZZ_CHECK(record.has_value(), "a status body is an error body too");
    ZK_FUZZ_CHECK(record->ErrorCode == status->ErrorCode && record->Message == status->ErrorMessage &&
                      record->MessageArgs == status->ErrorMessageArgs,
                  "both decoders read the error fields alike");
  }
  return 0;
}
