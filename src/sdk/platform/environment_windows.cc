#include "sdk/platform/environment.h"

#include <cstdlib>

namespace sdk::platform {

// An empty value removes the variable.
void unsetEnvironment(const char* name) { ::_putenv_s(name, ""); }

}  // namespace sdk::platform
