// Writes a few frames as Arrow files for the independent decoding check in check_frames.mjs,
// which holds the same expectations: keep the two in step.
//   write_test_frames <output dir>
// Single-threaded program.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>

#include "sdk/frames/arrow.h"
#include "sdk/frames/time_series.h"

namespace {

using sdk::Field;
using sdk::FieldType;
using sdk::FieldValue;
using sdk::Frame;
using sdk::Time;

Time ns(int64_t n) { return Time(std::chrono::nanoseconds(n)); }

// Ends the program with status 1 on an error and does nothing on success. Results that carry a
// value go through it as well, by wrapping their error in std::unexpected.
void must(const common::Result<void>& r) {
  if (!r) {
    std::fprintf(stderr, "write_test_frames: %s\n", r.error().text().c_str());
    std::exit(1);
  }
}

// The row count is the number of values. The returned reference points into f.fields, so it holds
// only until that vector reallocates; callers use it at once to set config or labels.
Field& add(Frame& f, std::string name, FieldType type, std::vector<FieldValue> values) {
  Field& field = f.fields.emplace_back(std::move(name), type, values.size());
  for (size_t i = 0; i < values.size(); ++i) must(field.values.set(i, values[i]));
  return field;
}

Frame allTypes() {
  using L = std::numeric_limits<int64_t>;
  const FieldValue null;
  Frame f;
  f.name = "interop";
  f.refId = "A";
  // meta starts out unset and has to be engaged before the assignments through it.
  f.meta.emplace();
  f.meta->executedQueryString = "events | where x < 5";
  f.meta->custom = R"({"ColumnTypes":["timestamp","string"]})";
  f.meta->notices = {{sdk::NoticeSeverity::Warning, "careful"},
                     {sdk::NoticeSeverity::Error, "bad", "https://example.invalid/help", sdk::InspectType::Data}};
  f.fields.reserve(12);
  // The second time ends in 789 ns, so a decoder that rounds to micro- or milliseconds shows up;
  // -1 lies just before the zero time.
  add(f, "time", FieldType::Time, {ns(0), ns(1'700'000'000'123'456'789), ns(-1)}).config = R"({"unit":"ns"})";
  add(f, "time?", FieldType::NullableTime, {ns(1'700'000'000'000'000'000), null, ns(1)});
  // The middle text is five characters in six UTF-8 bytes, which tells byte offsets from character
  // counts.
  add(f, "s", FieldType::String, {std::string_view(""), std::string_view("h\xC3\xA9llo"), std::string_view("a<b&c")});
  add(f, "s?", FieldType::NullableString, {null, std::string_view("x"), null});
  add(f, "i32", FieldType::Int32, {int32_t{-2147483647 - 1}, int32_t{0}, int32_t{2147483647}});
  add(f, "i32?", FieldType::NullableInt32, {null, int32_t{7}, null});
  // 9'007'199'254'740'993 is 2^53 + 1, which a double can't hold: read through one, it becomes
  // ...992.
  add(f, "i64", FieldType::Int64, {L::min(), int64_t{9'007'199'254'740'993}, L::max()}).labels =
      sdk::Labels{{"host", "a"}, {"dc", "eu"}};
  add(f, "i64?", FieldType::NullableInt64, {int64_t{1}, null, int64_t{-1}});
  // Labels set but empty, a different state from the unset labels of the other fields.
  add(f, "f64", FieldType::Float64, {1.5, std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::infinity()})
      .labels = sdk::Labels{};
  add(f, "f64?", FieldType::NullableFloat64, {null, null, null});
  add(f, "b", FieldType::Bool, {true, false, true}).config = "{}";
  add(f, "b?", FieldType::NullableBool, {false, null, true});
  return f;
}

// Without rows, only the schema can tell the reader the column types.
Frame zeroRows() {
  Frame f;
  f.name = "empty";
  f.refId = "B";
  f.fields.emplace_back("time", FieldType::NullableTime);
  f.fields.emplace_back("value", FieldType::NullableFloat64);
  f.fields.emplace_back("tag", FieldType::String);
  return f;
}

Frame noFields() {
  Frame f;
  f.refId = "C";
  sdk::appendNotices(f, {{sdk::NoticeSeverity::Info, "nothing"}});
  return f;
}

// 2,000 rows: n is null where i % 3 == 0 and i otherwise; s is null where i % 5 == 0 and "r<i>".
Frame big() {
  Frame f;
  f.name = "big";
  // Needed because n is still used after s is added: a reallocation in between would leave it
  // dangling.
  f.fields.reserve(2);
  Field& n = f.fields.emplace_back("n", FieldType::NullableInt64, 2000);
  Field& s = f.fields.emplace_back("s", FieldType::NullableString, 2000);
  for (int64_t i = 0; i < 2000; ++i) {
    // Rows that are skipped stay null. Row 3 has only s, row 5 only n, and row 15 neither.
    if (i % 3 != 0) must(n.values.set(static_cast<size_t>(i), i));
    if (i % 5 != 0) must(s.values.set(static_cast<size_t>(i), "r" + std::to_string(i)));
  }
  return f;
}

// time [0s, 0s, 60s], v [1, 2, 3], host [b, a, b] -> time [0s, 60s], v{host=a} [2, 0], v{host=b} [1, 3].
Frame wide() {
  // Host a has no row at 60s and v is not nullable, so the gap becomes 0 rather than null.
  Frame f;
  f.fields.reserve(3);
  add(f, "time", FieldType::Time, {ns(0), ns(0), ns(60'000'000'000)});
  add(f, "v", FieldType::Float64, {1.0, 2.0, 3.0});
  add(f, "host", FieldType::String, {std::string_view("b"), std::string_view("a"), std::string_view("b")});
  auto w = sdk::longToWide(f);
  // must exits here, so the dereference below is reached only with a value.
  if (!w) must(std::unexpected(w.error()));
  return *w;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: write_test_frames <output dir>\n");
    return 2;
  }
  // Every frame is built before the first file is opened, so a failing builder leaves the
  // directory untouched.
  const std::pair<const char*, Frame> frames[] = {
      {"all_types.arrow", allTypes()}, {"zero_rows.arrow", zeroRows()}, {"no_fields.arrow", noFields()},
      {"big.arrow", big()},            {"wide.arrow", wide()},
  };
  for (const auto& [file, frame] : frames) {
    auto bytes = sdk::marshalArrow(frame);
    if (!bytes) must(std::unexpected(bytes.error()));
    const std::string path = std::string(argv[1]) + "/" + file;
    // The directory must already exist, as ofstream creates only the file. Binary mode keeps
    // newline bytes in the Arrow data from being translated on some platforms.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << *bytes;
    if (!out.good()) {
      std::fprintf(stderr, "write_test_frames: can not write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
