/*
 * Checks how frames are classed as long, wide or neither, and how long frames are turned into wide
 * ones. Small helpers build fields from lists of optional values and print fields as short
 * strings, so that whole results can be compared in tables of cases. Refusals are compared by
 * their error text, including the cell limit. The last test feeds generated frames both to
 * longToWide and to a plain row-by-row conversion in this file, and expects equal frames.
 */
#include "sdk/frames/time_series.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace sdk {
namespace {

using namespace std::chrono_literals;

// Times in the tests are offsets from this moment, 03:04 on 1 January 2024, and are printed that
// way: kT0 + 30s appears as "+30s".
const Time kT0 = Time(std::chrono::sys_days(std::chrono::year(2024) / 1 / 1)) + 3h + 4min;

// Builds a field from a list of optional values (nullopt = null).
template <class T>
Field field(std::string name, FieldType type, std::vector<std::optional<T>> values) {
  Field f(std::move(name), type, values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    // Skipping leaves the row as the new column had it, which is null for a nullable type but zero
    // for a plain one.
    if (!values[i]) continue;
    FieldValue v;
    // Both string alternatives of FieldValue can be built from a const char*, so the assignment
    // would be ambiguous. The view settles it.
    if constexpr (std::is_same_v<T, const char*>) {
      v = std::string_view(*values[i]);
    } else {
      v = *values[i];
    }
    // The ASSERT macros return without a value and so can't be used in a function that returns a
    // field.
    EXPECT_TRUE(f.values.set(i, v).has_value()) << f.name << " " << i;
  }
  return f;
}

Field times(std::vector<std::optional<Time>> v, FieldType type = FieldType::Time) {
  return field<Time>("Time", type, std::move(v));
}

// A field as "name{labels}=[v, null, ...]" for compact expectations.
std::string show(const Field& f) {
  std::string s = f.name;
  if (f.labels) s += labelsJson(*f.labels);
  s += std::string(" ") + std::string(fieldTypeName(f.type())) + " [";
  for (size_t i = 0; i < f.size(); ++i) {
    if (i > 0) s += ", ";
    const FieldValue v = f.values.value(i);
    if (std::holds_alternative<std::monostate>(v)) {
      s += "null";
    } else if (const auto* t = std::get_if<Time>(&v)) {
      // Division by 1s gives whole seconds, dropping anything finer.
      s += "+" + std::to_string((*t - kT0) / 1s) + "s";
    } else if (const auto* d = std::get_if<double>(&v)) {
      // Keeps one decimal by cutting, not rounding: to_string gives "1.000000", the point is at
      // index 1, and the first 3 characters are "1.0". A value of 1.25 would print as "1.2", so
      // expectations should use numbers with one decimal at most.
      s += std::to_string(*d).substr(0, std::to_string(*d).find('.') + 2);
    } else if (const auto* i64 = std::get_if<int64_t>(&v)) {
      s += std::to_string(*i64);
    } else {
      // Kinds without a branch, such as text and booleans, all print as "?", so this output can't
      // tell their values apart.
      s += "?";
    }
  }
  return s + "]";
}

std::vector<std::string> showAll(const Frame& f) {
  std::vector<std::string> out;
  for (const Field& x : f.fields) out.push_back(show(x));
  return out;
}

TEST(TimeSeriesSchema, TellsNotLongAndWideApart) {
  auto num = [] { return field<double>("v", FieldType::NullableFloat64, {1.0}); };
  auto text = [] { return field<const char*>("s", FieldType::NullableString, {"a"}); };
  auto flag = [] { return field<bool>("b", FieldType::Bool, {true}); };
  auto time = [](FieldType t = FieldType::Time) { return times({kT0}, t); };
  struct Case {
    const char* name;
    std::vector<Field> fields;
    TimeSeriesType want;
    size_t timeIndex;
    bool timeIsNullable;
    std::vector<size_t> values, factors;
  };
  // A frame needs a time field and at least one value to be a series; a factor besides makes it
  // long instead of wide. The first time field is the time index and a later one counts as a
  // value. Without any time field the index is 0, the same as for a time field in first place, so
  // it means something only together with the type.
  const Case kCases[] = {
      {"no fields", {}, TimeSeriesType::Not, 0, false, {}, {}},
      {"no time field", {num(), text()}, TimeSeriesType::Not, 0, false, {}, {}},
      {"time and factors only", {text(), time(), flag()}, TimeSeriesType::Not, 1, false, {}, {0, 2}},
      {"time and numbers", {num(), time(FieldType::NullableTime), num()}, TimeSeriesType::Wide, 1, true, {0, 2}, {}},
      {"a second time field is a value", {time(), time()}, TimeSeriesType::Wide, 0, false, {1}, {}},
      {"time, number and text", {time(), num(), text()}, TimeSeriesType::Long, 0, false, {1}, {2}},
      {"booleans are factors", {flag(), time(), num()}, TimeSeriesType::Long, 1, false, {2}, {0}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Frame f;
    f.fields = c.fields;
    const TimeSeriesSchema s = timeSeriesSchema(f);
    EXPECT_EQ(s.type, c.want);
    EXPECT_EQ(s.timeIndex, c.timeIndex);
    EXPECT_EQ(s.timeIsNullable, c.timeIsNullable);
    EXPECT_EQ(s.valueIndices, c.values);
    EXPECT_EQ(s.factorIndices, c.factors);
  }
}

TEST(LongToWide, MakesOneFieldPerValueAndSeriesOrderedByNameThenLabels) {
  struct Case {
    const char* name;
    std::vector<Field> fields;
    std::vector<std::string> want;
  };
  // Fields come out by name and then by label values, whatever the input order. In the sparse
  // plain case, six rows over four distinct times become four rows. The row with an empty factor
  // is at +60s, the third time, so its series is [0.0, 0.0, 4.0, 0.0]. Nullable fields have null
  // in those gaps, which then can't be told from a null that was in the input, as with "sloth" in
  // the following case.
  const Case kCases[] = {
      {"one value, one factor",
       {times({kT0, kT0, kT0 + 30s, kT0 + 30s}), field<double>("Values Floats", FieldType::Float64, {1.0, 2.0, 3.0, 4.0}),
        field<const char*>("Animal Factor", FieldType::String, {"cat", "sloth", "cat", "sloth"})},
       {"Time time [+0s, +30s]", R"(Values Floats{"Animal Factor":"cat"} float64 [1.0, 3.0])",
        R"(Values Floats{"Animal Factor":"sloth"} float64 [2.0, 4.0])"}},
      {"two values, one factor: name first, then label",
       {times({kT0, kT0, kT0 + 30s, kT0 + 30s}),
        field<int64_t>("Values Int64", FieldType::NullableInt64, {1, 2, 3, 4}),
        field<const char*>("Animal Factor", FieldType::String, {"sloth", "cat", "sloth", "cat"}),
        field<double>("Values Floats", FieldType::Float64, {1.0, 2.0, 3.0, 4.0})},
       {"Time time [+0s, +30s]", R"(Values Floats{"Animal Factor":"cat"} float64 [2.0, 4.0])",
        R"(Values Floats{"Animal Factor":"sloth"} float64 [1.0, 3.0])",
        R"(Values Int64{"Animal Factor":"cat"} nullable int64 [2, 4])",
        R"(Values Int64{"Animal Factor":"sloth"} nullable int64 [1, 3])"}},
      {"sparse plain values: missing cells are zero",
       {times({kT0, kT0, kT0 + 30s, kT0 + 60s, kT0 + 90s, kT0 + 90s}),
        field<double>("v", FieldType::Float64, {1.0, 2.0, 3.0, 4.0, 5.0, 6.0}),
        field<const char*>("a", FieldType::String, {"cat", "sloth", "cat", "", "pangolin", "sloth"})},
       {"Time time [+0s, +30s, +60s, +90s]", R"(v{"a":""} float64 [0.0, 0.0, 4.0, 0.0])",
        R"(v{"a":"cat"} float64 [1.0, 3.0, 0.0, 0.0])", R"(v{"a":"pangolin"} float64 [0.0, 0.0, 0.0, 5.0])",
        R"(v{"a":"sloth"} float64 [2.0, 0.0, 0.0, 6.0])"}},
      {"sparse nullable values: missing cells are null, a null factor is \"\"",
       {times({kT0, kT0, kT0 + 30s, kT0 + 60s}),
        field<double>("v", FieldType::NullableFloat64, {1.0, std::nullopt, 3.0, 4.0}),
        field<const char*>("a", FieldType::NullableString, {"cat", "sloth", std::nullopt, ""})},
       {"Time time [+0s, +30s, +60s]", R"(v{"a":""} nullable float64 [null, 3.0, 4.0])",
        R"(v{"a":"cat"} nullable float64 [1.0, null, null])", R"(v{"a":"sloth"} nullable float64 [null, null, null])"}},
      {"bool factor: false first, null joins false",
       {times({kT0, kT0, kT0 + 1s}), field<int64_t>("n", FieldType::Int64, {1, 2, 3}),
        field<bool>("up", FieldType::NullableBool, {true, false, std::nullopt})},
       {"Time time [+0s, +1s]", R"(n{"up":"false"} int64 [2, 3])", R"(n{"up":"true"} int64 [1, 0])"}},
      {"two factors out of alphabetical order: labels compared in field order",
       {field<const char*>("zone", FieldType::String, {"b", "a", "a"}), times({kT0, kT0, kT0}),
        field<const char*>("host", FieldType::String, {"x", "y", "x"}), field<int64_t>("n", FieldType::Int64, {1, 2, 3})},
       {"Time time [+0s]", R"(n{"host":"x","zone":"a"} int64 [3])", R"(n{"host":"y","zone":"a"} int64 [2])",
        R"(n{"host":"x","zone":"b"} int64 [1])"}},
      {"equal time and series: the last row wins",
       {times({kT0, kT0, kT0}, FieldType::NullableTime), field<double>("v", FieldType::NullableFloat64, {1.0, 2.0, std::nullopt}),
        field<const char*>("a", FieldType::String, {"x", "x", "y"})},
       {"Time time [+0s]", R"(v{"a":"x"} nullable float64 [2.0])", R"(v{"a":"y"} nullable float64 [null])"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Frame in;
    in.fields = c.fields;
    auto wide = longToWide(in);
    ASSERT_TRUE(wide.has_value()) << wide.error().text();
    EXPECT_EQ(showAll(*wide), c.want);
    // The factors have become labels, so no text or boolean field remains that would make the
    // result long again.
    EXPECT_EQ(timeSeriesSchema(*wide).type, TimeSeriesType::Wide);
  }
}

// Every property that must not be carried over is given a value first, so a copy of it would show.
// The old label is replaced by the factor's label, not merged with it.
TEST(LongToWide, KeepsNameAndMetadataButNotRefIdConfigOrOldLabels) {
  Frame in;
  in.name = "frame";
  in.refId = "A";
  in.meta.emplace();
  in.meta->executedQueryString = "X";
  in.fields = {times({kT0}), field<double>("v", FieldType::Float64, {1.0}),
               field<const char*>("a", FieldType::String, {"x"})};
  in.fields[0].config = R"({"unit":"ms"})";
  in.fields[1].config = R"({"unit":"s"})";
  in.fields[1].labels = Labels{{"old", "1"}};
  auto wide = longToWide(in);
  ASSERT_TRUE(wide.has_value()) << wide.error().text();
  EXPECT_EQ(wide->name, "frame");
  EXPECT_EQ(wide->refId, "");
  ASSERT_TRUE(wide->meta.has_value());
  EXPECT_EQ(frameMetaJson(*wide->meta), R"({"type":"timeseries-wide","typeVersion":[0,1],"executedQueryString":"X"})");
  EXPECT_FALSE(wide->fields[0].config.has_value());
  EXPECT_FALSE(wide->fields[0].labels.has_value());
  EXPECT_FALSE(wide->fields[1].config.has_value());
  EXPECT_EQ(wide->fields[1].labels, (Labels{{"a", "x"}}));

  // Without input metadata the result still gets its own, because the wide type and version are
  // recorded there.
  in.meta.reset();
  wide = longToWide(in);
  ASSERT_TRUE(wide.has_value());
  EXPECT_EQ(frameMetaJson(*wide->meta), R"({"type":"timeseries-wide","typeVersion":[0,1]})");
}

TEST(LongToWide, RefusesWhatItCanNotConvert) {
  auto text = [](size_t n) { return field<const char*>("a", FieldType::String, std::vector<std::optional<const char*>>(n, "x")); };
  auto num = [](size_t n) { return field<double>("v", FieldType::Float64, std::vector<std::optional<double>>(n, 1.0)); };
  struct Case {
    const char* name;
    std::vector<Field> fields;
    const char* want;
  };
  // Each case spoils one property of an otherwise convertible frame. A null time is tried in the
  // first row and in a later one, since the first row has no earlier time to be compared with. Two
  // factors of one name can't both become labels, as a label set holds one value for each key.
  const Case kCases[] = {
      {"not a time series", {num(1), text(1)},
       "can not convert to wide series, expected long format series input but got not series"},
      {"already wide", {times({kT0}), num(1)},
       "can not convert to wide series, expected long format series input but got wide series"},
      {"no rows", {times({}), num(0), text(0)}, "can not convert to wide series, input fields have no rows"},
      {"fields of different lengths", {times({kT0, kT0}), num(2), text(1)},
       "frame has different field lengths, field 0 is len 2 but field 2 is len 1"},
      {"unsorted", {times({kT0, kT0 + 2s, kT0 + 1s}), num(3), text(3)},
       "long series must be sorted ascending by time to be converted"},
      {"null first time", {times({std::nullopt, kT0}, FieldType::NullableTime), num(2), text(2)},
       "can not convert to wide series, input has null time values"},
      {"null later time", {times({kT0, std::nullopt}, FieldType::NullableTime), num(2), text(2)},
       "can not convert to wide series, input has null time values"},
      {"two factors of one name",
       {times({kT0}), num(1), field<const char*>("k", FieldType::String, {"p"}),
        field<const char*>("k", FieldType::String, {"q"})},
       "duplicate key 'p' in lables: [[k p] [k q]]"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Frame in;
    in.fields = c.fields;
    auto r = longToWide(in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.want);
  }
}

TEST(LongToWide, RefusesBeyondTheCellLimitBeforeBuildingAnything) {
  // Two value fields and three series over three times: 6 wide value fields of 3 cells.
  Frame in;
  in.fields = {times({kT0, kT0, kT0 + 1s, kT0 + 2s, kT0 + 2s}),
               field<double>("v", FieldType::Float64, {1.0, 2.0, 3.0, 4.0, 5.0}),
               field<int64_t>("n", FieldType::Int64, {1, 2, 3, 4, 5}),
               field<const char*>("a", FieldType::String, {"x", "y", "x", "z", "x"})};
  struct Case {
    const char* name;
    size_t maxCells;
    bool converts;
  };
  // The limit counts value cells only: 2 value fields times 3 series times 3 times is 18, and the
  // time field's own 3 cells are left out. A limit of 18 is therefore met exactly and passes,
  // while 17 fails. Zero switches the check off.
  const Case kCases[] = {
      {"no bound", 0, true}, {"exactly the cells", 18, true}, {"one cell short", 17, false}, {"one", 1, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto wide = longToWide(in, {.maxCells = c.maxCells});
    if (c.converts) {
      ASSERT_TRUE(wide.has_value()) << wide.error().text();
      // Six value fields and the time field.
      EXPECT_EQ(wide->fields.size(), 7u);
      EXPECT_EQ(wide->rows(), 3u);
      continue;
    }
    ASSERT_FALSE(wide.has_value());
    // The "6 series" in the message are the wide value fields, so both value fields count for each
    // of the three label sets.
    EXPECT_EQ(wide.error().text(), "the long time series would become 6 series × 3 times, more than the limit of " +
                                       std::to_string(c.maxCells) + " cells");
    // The message begins with a shared constant, so code can recognise this refusal without
    // comparing the numbers in it.
    EXPECT_TRUE(wide.error().text().starts_with(kWideFrameTooLarge));
  }

  // A frame whose wide form would need some 10^10 cells: 100,000 series over 100,000 times, each
  // row its own. Building it would take far more memory than the machine has, so a refusal that
  // came after allocating would fail here with bad_alloc or not return at all.
  constexpr size_t kRows = 100'000;
  Frame sparse;
  // The value column keeps its initial zeros, since only the number of distinct times and series
  // matters here.
  sparse.fields = {Field("Time", FieldType::Time, kRows), Field("v", FieldType::Float64, kRows),
                   Field("a", FieldType::String, kRows)};
  for (size_t r = 0; r < kRows; ++r) {
    ASSERT_TRUE(sparse.fields[0].values.setTime(r, kT0 + std::chrono::seconds(r)));
    // A different text in each row makes each row a series of its own.
    ASSERT_TRUE(sparse.fields[2].values.setText(r, "series-" + std::to_string(r)));
  }
  auto refused = longToWide(sparse, {.maxCells = 10'000'000});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(),
            "the long time series would become 100000 series × 100000 times, more than the limit of 10000000 cells");
}

// The conversion as it was first written, growing the wide frame row by row: kept here only to
// check that the one-pass conversion gives the same frames.
Frame growingLongToWide(const Frame& in) {
  // The input must already be one that longToWide accepts: long, with at least one row and sorted,
  // non-null times. Row 0 is read below without a check.
  const TimeSeriesSchema schema = timeSeriesSchema(in);
  const Column& times = in.fields[schema.timeIndex].values;
  auto factorText = [](const Column& c, size_t row) -> std::string_view {
    // A null boolean joins "false", just as a null text reads as "" and joins the empty string.
    if (kindOf(c.type()) == ValueKind::Bool) return !c.isNull(row) && c.boolean(row) ? "true" : "false";
    return c.text(row);
  };
  Frame wide;
  wide.name = in.name;
  wide.fields.emplace_back(in.fields[schema.timeIndex].name, FieldType::Time);
  Time lastTime = times.time(0);
  EXPECT_TRUE(wide.fields[0].values.append(lastTime));
  size_t row = 0;
  // Maps the factor values of a series to the index of its first wide field. The keys are views
  // into the input's text columns, or literals for booleans, so they hold only while the input
  // stays unchanged.
  std::map<std::vector<std::string_view>, size_t> series;
  std::vector<std::string_view> key(schema.factorIndices.size());
  for (size_t r = 0; r < in.rows(); ++r) {
    const Time t = times.time(r);
    if (t > lastTime) {
      ++row;
      lastTime = t;
      // Every series gets the new row at once, so one with no value at this time keeps null or
      // zero there. The time field starts at index 0 and is appended to separately.
      for (size_t f = 1; f < wide.fields.size(); ++f) wide.fields[f].values.resize(row + 1);
      EXPECT_TRUE(wide.fields[0].values.append(t));
    }
    for (size_t k = 0; k < key.size(); ++k) key[k] = factorText(in.fields[schema.factorIndices[k]].values, r);
    auto it = series.find(key);
    if (it == series.end()) {
      Labels labels;
      for (size_t k = 0; k < key.size(); ++k) labels.emplace(in.fields[schema.factorIndices[k]].name, std::string(key[k]));
      // The index is taken before the fields are added. They follow it in one run, one for each
      // value index, which is why the loop below can find them at it->second + j.
      it = series.emplace(key, wide.fields.size()).first;
      for (size_t v : schema.valueIndices) {
        // A series first seen now gets all rows so far, with the earlier ones null or zero.
        Field& f = wide.fields.emplace_back(in.fields[v].name, in.fields[v].type(), row + 1);
        f.labels = labels;
      }
    }
    for (size_t j = 0; j < schema.valueIndices.size(); ++j) {
      // A repeated time and series writes to the same cell again, so the last row wins, even when
      // its value is null.
      EXPECT_TRUE(wide.fields[it->second + j].values.set(row, in.fields[schema.valueIndices[j]].values.value(r)));
    }
  }
  std::vector<std::string> factorNames;
  for (size_t k : schema.factorIndices) factorNames.push_back(in.fields[k].name);
  // The time field has to be out of the way before the sort, because the comparison reads labels
  // and this field has none. Swapping it to the end makes removal cheap; the field that takes its
  // place is moved to its proper position by the sort.
  std::swap(wide.fields.front(), wide.fields.back());
  Field time = std::move(wide.fields.back());
  wide.fields.pop_back();
  auto label = [](const Field& f, const std::string& name) -> std::string_view {
    const auto it = f.labels->find(name);
    return it == f.labels->end() ? std::string_view() : std::string_view(it->second);
  };
  // Labels are compared in the order of the input's factor fields, not alphabetically by key. With
  // "zone" before "host", zone "a" comes before zone "b" whatever the host. The stable sort keeps
  // fields with equal names and labels in the order they had, which the comparison of whole frames
  // relies on.
  std::stable_sort(wide.fields.begin(), wide.fields.end(), [&](const Field& a, const Field& b) {
    if (a.name != b.name) return a.name < b.name;
    for (const std::string& name : factorNames) {
      if (label(a, name) != label(b, name)) return label(a, name) < label(b, name);
    }
    return false;
  });
  wide.fields.insert(wide.fields.begin(), std::move(time));
  wide.meta = in.meta ? *in.meta : FrameMeta{};
  wide.meta->type = std::string(kFrameTypeTimeSeriesWide);
  wide.meta->typeVersion = {0, 1};
  return wide;
}

TEST(LongToWide, GivesTheSameFramesAsGrowingTheWideFrameRowByRow) {
  // Varied long frames: repeated and skipped times, series that come and go, a time and a series
  // repeated (the last row wins), null factors and values, two value fields of one name (full
  // ties in the ordering), a bool factor and every value kind.
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    // The seed fixes the whole frame, so a failure reported with its number can be repeated.
    SCOPED_TRACE(seed);
    uint64_t state = seed;
    auto next = [&state](uint64_t n) {
      // One step of a linear congruential generator, with unsigned arithmetic wrapping at 64 bits.
      // The low bits of such a generator repeat after short cycles, so the result is taken from
      // the upper 31 bits and then reduced to 0 to n - 1.
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      return (state >> 33) % n;
    };
    // From 1 to 300 rows; zero is left out because an empty frame is refused.
    const size_t rows = 1 + next(300);
    Frame in;
    in.name = "generated";
    // "host" and "up" are the factors. "Time" is the first time field and becomes the index, which
    // leaves "seen" as a value along with "n" and the two fields named "v".
    in.fields = {Field("host", FieldType::NullableString, rows), Field("Time", FieldType::NullableTime, rows),
                 Field("v", FieldType::NullableFloat64, rows), Field("up", FieldType::NullableBool, rows),
                 Field("n", FieldType::Int64, rows),           Field("v", FieldType::Int32, rows),
                 Field("seen", FieldType::Time, rows)};
    Time t = kT0;
    const char* hosts[] = {"a", "b", "", "c", "d"};
    for (size_t r = 0; r < rows; ++r) {
      // About one row in three moves on by 1 to 5 seconds and the others repeat the time. It never
      // goes back, so the input stays sorted as the conversion requires.
      if (next(3) == 0) t += std::chrono::seconds(1 + next(5));
      // About one host in ten stays null. The list also contains "", so null and empty hosts both
      // occur and must end up in one series.
      if (next(10) != 0) {
        ASSERT_TRUE(in.fields[0].values.setText(r, hosts[next(std::size(hosts))]));
      }
      ASSERT_TRUE(in.fields[1].values.setTime(r, t));
      if (next(6) != 0) {
        ASSERT_TRUE(in.fields[2].values.setFloat64(r, static_cast<double>(next(1000)) / 4));
      }
      if (next(5) != 0) {
        ASSERT_TRUE(in.fields[3].values.setBool(r, next(2) == 0));
      }
      ASSERT_TRUE(in.fields[4].values.setInt64(r, static_cast<int64_t>(next(1'000'000))));
      ASSERT_TRUE(in.fields[5].values.setInt32(r, static_cast<int32_t>(next(100))));
      // These times are in no order, which is allowed because only the time index has to be
      // sorted.
      ASSERT_TRUE(in.fields[6].values.setTime(r, kT0 + std::chrono::milliseconds(next(100'000))));
    }
    auto wide = longToWide(in);
    ASSERT_TRUE(wide.has_value()) << wide.error().text();
    EXPECT_EQ(*wide, growingLongToWide(in));
  }
}

}  // namespace
}  // namespace sdk
