#pragma once
// Texts cut to a size limit for places that must stay small (a user's error, one log value): the
// cut falls on a UTF-8 boundary and the text says how much was left out.
//   std::string shown = common::cutText(hugeError, 4096);   // "...abc… (52428123 more bytes)"
// Pure functions; safe from any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace common {

// `text` unchanged when it has at most `limit` bytes; otherwise its longest head that ends on a
// UTF-8 boundary and leaves room for the note "… (N more bytes)", N being the bytes left out,
// so that head and note together take at most `limit` bytes (a limit too small for the note
// gives the note alone).
std::string cutText(std::string_view text, size_t limit);

}  // namespace common
