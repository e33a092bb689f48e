#include "sdk/platform/local_time.h"

namespace sdk::platform {

// The local calendar time read back as if it were UTC differs from the instant by the offset.
long utcOffsetSeconds(std::time_t at) {
  std::tm tm{};
  if (localtime_s(&tm, &at) != 0) return 0;
  const std::time_t asUtc = _mkgmtime(&tm);
  return asUtc == static_cast<std::time_t>(-1) ? 0 : static_cast<long>(asUtc - at);
}

}  // namespace sdk::platform
