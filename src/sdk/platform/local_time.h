#pragma once
// The machine's time zone, for log timestamps: the offset from UTC in effect at an instant.
// Safe from any thread (no shared buffer).

#include <ctime>

namespace sdk::platform {

long utcOffsetSeconds(std::time_t at);

}  // namespace sdk::platform
