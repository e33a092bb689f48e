#pragma once
// Compact, HTML-safe JSON output: no white space, <, > and & escaped, U+2028/U+2029 escaped,
// invalid UTF-8 replaced by \ufffd, numbers as the shortest text that reads back the same.
//   common::JsonWriter w; w.beginObject(); w.key("a"); w.number(1.5); w.endObject(); w.str();
// Not thread-safe; one writer per output.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// Appends `text` as a quoted, escaped JSON string.
void appendJsonString(std::string& out, std::string_view text);
// Appends a 64-bit float: plain notation for 0 and magnitudes in [1e-6, 1e21), otherwise
// exponent notation with a signed exponent of at least two digits (1e-07, 1e+21).
// NaN and infinities have no JSON form and are written as null.
void appendJsonNumber(std::string& out, double value);
// Appends a signed 64-bit integer in decimal.
void appendJsonInteger(std::string& out, int64_t value);

// Builds one JSON text; inserts the commas and colons itself.
class JsonWriter {
 public:
  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view name);
  void string(std::string_view text);
  void number(double value);
  void integer(int64_t value);
  void boolean(bool value);
  void null();
  // Appends an already encoded JSON value as it is.
  void raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void beforeValue();

  std::string out_;
  std::vector<bool> needComma_;  // one entry per open container
  bool afterKey_ = false;
};

}  // namespace common
