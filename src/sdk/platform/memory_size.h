#pragma once
// How much memory the process may use, for the default of its memory budget: the machine's
// physical memory, and on Linux the limit of the process's cgroup (a container, a systemd unit),
// which Windows does not have in that form.
// Stateless; safe from any thread.

#include <cstddef>
#include <optional>
#include <string>

namespace sdk::platform {

// The machine's physical memory in bytes; 0 when the system does not say.
size_t physicalMemoryBytes();

// The text of the cgroup's memory.max ("max" or a number of bytes), if the process has one.
std::optional<std::string> cgroupMemoryMax();

}  // namespace sdk::platform
