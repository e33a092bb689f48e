#pragma once
// What the process uses of the machine, for its metrics: resident memory, open descriptors
// (handles on Windows) and threads. A figure the system does not give is left empty.
// Read afresh on each call; safe from any thread.

#include <optional>

namespace sdk::platform {

struct ProcessStats {
  std::optional<long long> residentBytes;
  std::optional<long long> openDescriptors;
  std::optional<long long> threads;
};

ProcessStats readProcessStats();

}  // namespace sdk::platform
