#pragma once
// The plugin's logger: one JSON object per line, the format Grafana's plugin loader reads from
// the plugin's stderr ({"@level":"debug","@message":"...","@timestamp":"...", key: value...}).
//   sdk::Logger log = sdk::Logger::toStderr();
//   log.debug("query fields:", {{"request", text}, {"error", err}});
// Every message and text value is cut to kMaxValueBytes, after the logger's filter, if any, has
// rewritten it (a data source's logger takes its secrets out).
// Thread-safe; each line is produced whole and handed to the sink under a lock. Copies share the sink.

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"

namespace sdk {

enum class LogLevel { Trace, Debug, Info, Warn, Error };

// One key/value pair of a log line. Errors are written as their text.
struct LogField {
  LogField(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  LogField(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  LogField(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  LogField(std::string k, const common::Error& e) : key(std::move(k)), value(e.text()) {}
  LogField(std::string k, int64_t v) : key(std::move(k)), value(v) {}
  LogField(std::string k, int v) : key(std::move(k)), value(int64_t{v}) {}
  LogField(std::string k, double v) : key(std::move(k)), value(v) {}
  LogField(std::string k, bool v) : key(std::move(k)), value(v) {}

  std::string key;
  std::variant<std::string, int64_t, double, bool> value;
};

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;  // receives a line with its '\n'
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // Rewrites a message or text value before it is cut and written; must be safe to call from
  // several threads at once.
  using TextFilter = std::function<std::string(std::string_view text)>;

  // A larger value is cut on a UTF-8 boundary and ends in "… (N more bytes)".
  static constexpr size_t kMaxValueBytes = 16 * 1024;

  // Lines at `threshold` or above go to `sink`, stamped with `clock` in local time.
  explicit Logger(Sink sink, LogLevel threshold = LogLevel::Debug, Clock clock = {});
  // The standard logger: debug and above to the process's stderr.
  static Logger toStderr();
  // The same sink and threshold, with `filter` applied to every message and text value (after
  // this logger's own filter, if it has one).
  Logger filtered(TextFilter filter) const;

  void log(LogLevel level, std::string_view message, std::initializer_list<LogField> fields = {}) const;
  void log(LogLevel level, std::string_view message, const std::vector<LogField>& fields) const;
  void trace(std::string_view m, std::initializer_list<LogField> f = {}) const { log(LogLevel::Trace, m, f); }
  void debug(std::string_view m, std::initializer_list<LogField> f = {}) const { log(LogLevel::Debug, m, f); }
  void info(std::string_view m, std::initializer_list<LogField> f = {}) const { log(LogLevel::Info, m, f); }
  void warn(std::string_view m, std::initializer_list<LogField> f = {}) const { log(LogLevel::Warn, m, f); }
  void error(std::string_view m, std::initializer_list<LogField> f = {}) const { log(LogLevel::Error, m, f); }

  bool enabled(LogLevel level) const { return level >= threshold_; }

 private:
  void write(LogLevel level, std::string_view message, const LogField* begin, const LogField* end) const;
  // A message or text value as it is written: filtered, then cut.
  std::string shown(std::string_view text) const;

  struct Output {
    Sink sink;
    std::mutex mu;  // one line at a time, so lines never interleave
  };
  std::shared_ptr<Output> out_;
  LogLevel threshold_;
  Clock clock_;
  std::shared_ptr<const TextFilter> filter_;  // null: texts go out as they are, only cut
};

// The @timestamp text: local time as YYYY-MM-DDTHH:MM:SS.ffffff followed by Z or +hh:mm/-hh:mm.
std::string formatLogTimestamp(std::chrono::system_clock::time_point t, long utcOffsetSeconds);

}  // namespace sdk
