#pragma once
// Text quoted as Go's %q writes it: in double quotes, printable characters (non-ASCII included)
// as they are, \a \b \f \n \r \t \v, \" and \\, \xNN for other control bytes, DEL and bytes that
// are not valid UTF-8, \uNNNN or \UNNNNNNNN for other non-printable code points.
//   common::goQuote("a\"b\n");   // "\"a\\\"b\\n\""
// Stateless; safe from any thread.

#include <string>
#include <string_view>

namespace common {

std::string goQuote(std::string_view text);
void appendGoQuoted(std::string& out, std::string_view text);

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool isPrintable(char32_t codePoint);

}  // namespace common
