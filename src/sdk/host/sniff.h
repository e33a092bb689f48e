#pragma once
// Guessing a body's content type from its first 512 bytes, the way Go's net/http does, for the
// resource responses whose handler set none. Covers HTML, XML, PDF, PostScript, byte-order marks,
// the common image and archive signatures, and plain text versus binary.
//   sdk::detectContentType(R"({"a":1})") == "text/plain; charset=utf-8"
// Pure function.

#include <string_view>

namespace sdk {

// A MIME type with parameters; "application/octet-stream" when nothing more specific fits.
std::string_view detectContentType(std::string_view data);

}  // namespace sdk
