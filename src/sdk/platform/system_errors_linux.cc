/*
 * Passes socket errors through unchanged and takes the descriptions from glibc.
 */
#include "sdk/platform/system_errors.h"

#include <cstring>

namespace sdk::platform {

int errnoFromSocketError(int error) { return error; }

const char* errnoDescription(int err) { return strerrordesc_np(err); }

}  // namespace sdk::platform
