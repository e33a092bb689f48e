#pragma once
// Runs a piece of test code in a child process inside a network namespace of its own, where only
// loopback exists: nothing it does can send a packet off the machine. There, 192.0.2.0/24 has an
// "unreachable" route (connect gives EHOSTUNREACH), every other non-loopback address has no route
// (ENETUNREACH), and DNS servers cannot be reached, so no name resolves.
//   auto out = test::runInIsolatedNetwork([] { return std::string("text"); });
//   if (!out) GTEST_SKIP() << "network namespaces unavailable";
// Blocking; forks, so call it while the test process runs no other threads of its own.

#include <functional>
#include <optional>
#include <string>

namespace test {

inline constexpr const char* kUnreachableHost = "192.0.2.7";     // routed to "unreachable"
inline constexpr const char* kUnroutedHost = "198.51.100.7";     // no route at all

// The text `fn` returned in the child, or nullopt when the namespace could not be made (no
// privilege) or the child died.
std::optional<std::string> runInIsolatedNetwork(const std::function<std::string()>& fn);

}  // namespace test
