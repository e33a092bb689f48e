/*
 * Takes the offset, daylight saving included, from localtime_r; 0 if that fails.
 */
#include "sdk/platform/local_time.h"

namespace sdk::platform {

long utcOffsetSeconds(std::time_t at) {
  std::tm tm{};
  if (localtime_r(&at, &tm) == nullptr) return 0;
  return tm.tm_gmtoff;
}

}  // namespace sdk::platform
