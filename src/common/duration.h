#pragma once
// Duration texts such as "30s", "1m30s", "1.5h", "-250ms": an optional sign, then one or more
// decimal numbers (optional fraction) each followed by a unit ns, us (µs, μs), ms, s, m or h.
//   auto d = common::parseDuration("1m30s");   // 90s
// Stateless; safe from any thread.

#include <chrono>
#include <string>
#include <string_view>

#include "common/error.h"

namespace common {

// Parses a duration text as Go's time.ParseDuration does. The lone "0" needs no unit; fractions
// below one nanosecond are dropped; totals beyond the signed 64-bit range fail. Error texts:
//   time: invalid duration "<text>"
//   time: missing unit in duration "<text>"
//   time: unknown unit "<unit>" in duration "<text>"
Result<std::chrono::nanoseconds> parseDuration(std::string_view text);

// The quoting of those error texts: double quotes, a backslash before " and \, and every byte
// that is below 0x20 or not ASCII written as \xNN (DEL stays as it is, as in Go).
std::string quoteDurationText(std::string_view text);

}  // namespace common
