#pragma once
// URL %XX escapes decoded, for the user-info of the URLs operators configure and for resource
// paths. Stateless; safe from any thread.
//   std::string out;
//   if (common::percentDecode(in, out, common::BrokenEscapes::Refuse) != std::string::npos) ...;

#include <cstddef>
#include <string>
#include <string_view>

namespace common {

enum class BrokenEscapes {
  Refuse,         // decoding stops at the first
  KeepAsWritten,  // copied as they stand, as libcurl decodes a URL's user and password
};

// Decodes every %XX escape of `in` (hex digits of either case) into `out`, which it replaces. A
// '%' not followed by two hex digits is a broken escape. Gives std::string::npos, or with Refuse
// the offset of the first broken escape in `in`.
size_t percentDecode(std::string_view in, std::string& out, BrokenEscapes broken);

}  // namespace common
