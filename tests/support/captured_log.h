#pragma once
// Every line a logger writes, kept for a test to read: the whole text, or the "@message" of each.
//   test::CapturedLog log;  auto ds = make(log.logger());  EXPECT_TRUE(log.logged("QueryData called"));
// Thread-safe; loggers made from it may write from several threads. It must outlive them.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/log/logger.h"

namespace test {

class CapturedLog {
 public:
  sdk::Logger logger(sdk::LogLevel threshold = sdk::LogLevel::Debug) {
    return sdk::Logger([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    }, threshold);
  }

  // The "@message" of every line, in order, as written (JSON escapes kept).
  std::vector<std::string> messages() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    const std::string open = "\"@message\":\"";
    for (const std::string& line : lines_) {
      const size_t start = line.find(open) + open.size();
      const size_t end = line.find("\",\"@timestamp\"", start);
      out.push_back(line.substr(start, end - start));
    }
    return out;
  }
  bool logged(std::string_view message) const {
    for (const std::string& m : messages())
      if (m == message) return true;
    return false;
  }
  // All lines, joined.
  std::string all() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const std::string& l : lines_) out += l;
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace test
