#pragma once
// RFC 3339 date-time text to an instant: full date, "T", time of day with an optional fraction
// of a second, and "Z" or a numeric offset ("2024-03-01T10:15:30.25+01:00").
//   auto t = common::parseRFC3339("2024-03-01T10:15:30Z");   // Result<Instant>
// Pure function; safe from any thread.

#include <string_view>

#include "common/error.h"
#include "common/time_format.h"

namespace common {

// The instant the text names, carrying its offset as the zone. Fails with
// `parsing time "<text>" as RFC 3339: <reason>` (the text quoted as Go quotes it).
Result<Instant> parseRFC3339(std::string_view text);

}  // namespace common
