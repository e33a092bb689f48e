#pragma once
// Changing the process's own environment. Not safe while another thread reads the environment:
// call it before serving starts threads of its own.

namespace sdk::platform {

void unsetEnvironment(const char* name);

}  // namespace sdk::platform
