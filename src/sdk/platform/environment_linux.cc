/*
 * Removes the variable with unsetenv, which also succeeds when it is not set.
 */
#include "sdk/platform/environment.h"

#include <cstdlib>

namespace sdk::platform {

void unsetEnvironment(const char* name) { ::unsetenv(name); }

}  // namespace sdk::platform
