/*
 * Returns empty every time, so callers see no failure.
 */
#include "sdk/platform/open_file_limit.h"

namespace sdk::platform {

std::optional<OpenFileLimitFailure> raiseOpenFileLimit() { return std::nullopt; }

}  // namespace sdk::platform
