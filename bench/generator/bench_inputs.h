#pragma once
// Inputs the benchmarks share: generated results bodies, made once per size, and a logger that
// writes nowhere at debug level, so that debug lines are built as in the plugin.
//   const std::string& body = bench::resultsBody(100'000);
// Benchmarks run on one thread; these are not for concurrent use.

#include <map>
#include <string>
#include <string_view>

#include "generator/results_body_generator.h"
#include "sdk/log/logger.h"

namespace bench {

inline const std::string& resultsBody(size_t rows) {
  static std::map<size_t, std::string> bodies;
  auto it = bodies.find(rows);
  if (it == bodies.end()) it = bodies.emplace(rows, plugin::detail::generateResultsBody({.rows = rows, .seed = 42})).first;
  return it->second;
}

inline const sdk::Logger& quietLogger() {
  static const sdk::Logger log([](std::string_view) {}, sdk::LogLevel::Debug);
  return log;
}

}  // namespace bench
