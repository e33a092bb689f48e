/*
 * Turns log calls into single JSON lines and hands them to a sink. Both log overloads drop lines
 * below the threshold and pass the fields as a pointer range to write, which reads the clock,
 * sorts the fields and sends the message and string values through shown. Copies and filtered
 * loggers share one output, sink and mutex together, while each logger holds its own threshold,
 * clock and filter.
 */
#include "sdk/log/logger.h"


#include <algorithm>
#include <cstdio>
#include <ctime>

#include "common/cut_text.h"
#include "common/json_writer.h"
#include "sdk/platform/local_time.h"
#include "sdk/platform/std_streams.h"

namespace sdk {
namespace {

const char* levelName(LogLevel level) {
  switch (level) {
    case LogLevel::Trace: return "trace";
    case LogLevel::Debug: return "debug";
    case LogLevel::Info: return "info";
    case LogLevel::Warn: return "warn";
    case LogLevel::Error: return "error";
  }
  return "debug";
}

// Writes the last two decimal digits, so 7 gives 07 and 123 gives 23; v must not be negative.
void put2(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

// Nowhere is left to report a failed log write.
void writeAllToStderr(std::string_view line) { platform::writeToStderr(line); }

}  // namespace

std::string formatLogTimestamp(std::chrono::system_clock::time_point t, long utcOffsetSeconds) {
  using namespace std::chrono;
  const auto local = t + seconds(utcOffsetSeconds);
  // Rounding down, not towards zero, keeps the time of day non-negative before 1970: one second
  // before the epoch gives 1969-12-31 and 23:59:59.
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss hms{floor<microseconds>(local - day)};
  std::string out;
  out.reserve(32);
  const int y = static_cast<int>(ymd.year());
  put2(out, y / 100);
  put2(out, y % 100);
  out += '-';
  put2(out, static_cast<int>(static_cast<unsigned>(ymd.month())));
  out += '-';
  put2(out, static_cast<int>(static_cast<unsigned>(ymd.day())));
  out += 'T';
  put2(out, static_cast<int>(hms.hours().count()));
  out += ':';
  put2(out, static_cast<int>(hms.minutes().count()));
  out += ':';
  put2(out, static_cast<int>(hms.seconds().count()));
  out += '.';
  const auto micros = static_cast<int>(hms.subseconds().count());
  // 123456 microseconds are written as 12, 34 and 56.
  put2(out, micros / 10000);
  put2(out, micros / 100 % 100);
  put2(out, micros % 100);
  if (utcOffsetSeconds == 0) {
    out += 'Z';
  } else {
    // The sign is written apart because put2 takes no negatives: -12600 gives -03:30.
    const long abs = utcOffsetSeconds < 0 ? -utcOffsetSeconds : utcOffsetSeconds;
    out += utcOffsetSeconds < 0 ? '-' : '+';
    put2(out, static_cast<int>(abs / 3600));
    out += ':';
    put2(out, static_cast<int>(abs / 60 % 60));
  }
  return out;
}

Logger::Logger(Sink sink, LogLevel threshold, Clock clock)
    : out_(std::make_shared<Output>()), threshold_(threshold), clock_(std::move(clock)) {
  out_->sink = std::move(sink);
  // write calls the clock without a check, so an empty one is replaced here.
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

Logger Logger::toStderr() { return Logger(writeAllToStderr); }

Logger Logger::filtered(TextFilter filter) const {
  Logger out = *this;
  if (filter_) {
    // The closure shares ownership of the earlier filter, so it still works once the logger it
    // came from is gone.
    filter = [first = filter_, second = std::move(filter)](std::string_view text) { return second((*first)(text)); };
  }
  out.filter_ = std::make_shared<const TextFilter>(std::move(filter));
  return out;
}

std::string Logger::shown(std::string_view text) const {
  if (!filter_) return common::cutText(text, kMaxValueBytes);
  // Filtering comes first so that the filter sees the whole text; a secret split by the cut might
  // not be recognised.
  return common::cutText((*filter_)(text), kMaxValueBytes);
}

void Logger::log(LogLevel level, std::string_view message, std::initializer_list<LogField> fields) const {
  if (enabled(level)) write(level, message, fields.begin(), fields.end());
}

void Logger::log(LogLevel level, std::string_view message, const std::vector<LogField>& fields) const {
  if (enabled(level)) write(level, message, fields.data(), fields.data() + fields.size());
}

void Logger::write(LogLevel level, std::string_view message, const LogField* begin, const LogField* end) const {
  const auto now = clock_();
  const long utcOffset = platform::utcOffsetSeconds(std::chrono::system_clock::to_time_t(now));

  // Keys in byte order, as Grafana's own SDK writes them; a repeated key keeps its last value.
  std::vector<const LogField*> order;
  order.reserve(static_cast<size_t>(end - begin));
  for (const LogField* f = begin; f != end; ++f) order.push_back(f);
  // Stability matters: equal keys stay in call order, so the last of a run is the one passed last.
  std::stable_sort(order.begin(), order.end(), [](const LogField* a, const LogField* b) { return a->key < b->key; });

  common::JsonWriter w;
  w.beginObject();
  w.key("@level");
  w.string(levelName(level));
  w.key("@message");
  w.string(shown(message));
  w.key("@timestamp");
  w.string(formatLogTimestamp(now, utcOffset));
  for (size_t i = 0; i < order.size(); ++i) {
    const LogField& f = *order[i];
    if (f.key.starts_with("@")) continue;  // reserved for the line itself
    // Fields a=1, b=2, a=3 sort to a=1, a=3, b=2, and a=1 is skipped here.
    if (i + 1 < order.size() && order[i + 1]->key == f.key) continue;
    w.key(f.key);
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::string>) w.string(shown(v));
          else if constexpr (std::is_same_v<V, int64_t>) w.integer(v);
          else if constexpr (std::is_same_v<V, double>) w.number(v);
          else w.boolean(v);
        },
        f.value);
  }
  w.endObject();
  std::string line = w.take();
  line += '\n';
  // Locked only once the line is complete, so formatting and filters run in parallel. The sink
  // runs under the lock and must not log through a logger sharing this output.
  std::lock_guard lock(out_->mu);
  out_->sink(line);
}

}  // namespace sdk
