#pragma once
// Unicode title case of one code point from the system's own tables (Go's unicode.ToTitle),
// whatever locale the process was started with. Safe from any thread.

namespace sdk::platform {

// The code point itself when it has no title form or the system has no table.
char32_t toTitleCase(char32_t cp);

}  // namespace sdk::platform
