#include "sdk/frames/time_series.h"

#include <algorithm>
#include <map>
#include <string>

namespace sdk {
namespace {

// The series a factor cell names: null text is "" and null booleans are "false", so they join
// the series of "" and false.
std::string_view factorText(const Column& c, size_t row) {
  if (kindOf(c.type()) == ValueKind::Bool) return !c.isNull(row) && c.boolean(row) ? "true" : "false";
  return c.text(row);  // a null row reads as ""
}

// The labels of a new series, one per factor.
common::Result<Labels> seriesLabels(const Frame& in, const TimeSeriesSchema& schema,
                                    const std::vector<std::string_view>& values) {
  Labels labels;
  for (size_t k = 0; k < values.size(); ++k) {
    auto [it, added] = labels.emplace(in.fields[schema.factorIndices[k]].name, std::string(values[k]));
    if (!added) {
      std::string pairs;
      for (size_t j = 0; j < values.size(); ++j) {
        pairs += (j == 0 ? "[" : " [") + in.fields[schema.factorIndices[j]].name + " " + std::string(values[j]) + "]";
      }
      return common::fail("duplicate key '" + it->second + "' in lables: [" + pairs + "]");
    }
  }
  return labels;
}

// By name, then by label values taken in factor order (a missing label counts as "").
void sortWideFields(std::vector<Field>& fields, const std::vector<std::string>& factorNames) {
  if (fields.size() < 2) return;
  // The time field leaves by swapping places with the last field, which therefore goes first
  // among full ties (two value fields of the same name); the stable sort keeps that order.
  std::swap(fields.front(), fields.back());
  Field time = std::move(fields.back());
  fields.pop_back();
  auto label = [](const Field& f, const std::string& name) -> std::string_view {
    if (!f.labels) return {};
    const auto it = f.labels->find(name);
    return it == f.labels->end() ? std::string_view() : std::string_view(it->second);
  };
  std::stable_sort(fields.begin(), fields.end(), [&](const Field& a, const Field& b) {
    if (a.name != b.name) return a.name < b.name;
    for (const std::string& name : factorNames) {
      const std::string_view la = label(a, name);
      const std::string_view lb = label(b, name);
      if (la != lb) return la < lb;
    }
    return false;
  });
  fields.insert(fields.begin(), std::move(time));
}

}  // namespace

std::string_view timeSeriesTypeName(TimeSeriesType t) {
  switch (t) {
    case TimeSeriesType::Long: return "long";
    case TimeSeriesType::Wide: return "wide";
    case TimeSeriesType::Not: break;
  }
  return "not";
}

TimeSeriesSchema timeSeriesSchema(const Frame& frame) {
  TimeSeriesSchema s;
  bool haveTime = false;
  for (size_t i = 0; i < frame.fields.size(); ++i) {
    const FieldType t = frame.fields[i].type();
    if (!haveTime && kindOf(t) == ValueKind::Time) {
      haveTime = true;
      s.timeIndex = i;
      s.timeIsNullable = isNullable(t);
    } else if (storesText(t) || kindOf(t) == ValueKind::Bool) {
      s.factorIndices.push_back(i);
    } else {
      s.valueIndices.push_back(i);
    }
  }
  if (!haveTime) {
    // Without a time index nothing else is reported.
    return TimeSeriesSchema{};
  }
  if (s.valueIndices.empty()) return s;
  s.type = s.factorIndices.empty() ? TimeSeriesType::Wide : TimeSeriesType::Long;
  return s;
}

common::Result<Frame> longToWide(const Frame& in, LongToWideOptions options) {
  const TimeSeriesSchema schema = timeSeriesSchema(in);
  if (schema.type != TimeSeriesType::Long) {
    return common::fail("can not convert to wide series, expected long format series input but got " +
                        std::string(timeSeriesTypeName(schema.type)) + " series");
  }
  auto rowCount = rowLen(in);
  if (!rowCount) return std::unexpected(std::move(rowCount.error()));
  if (*rowCount == 0) return common::fail("can not convert to wide series, input fields have no rows");
  const size_t rows = *rowCount;

  const Column& times = in.fields[schema.timeIndex].values;
  const auto nullTime = [] {
    return common::fail("can not convert to wide series, input has null time values");
  };
  if (times.isNull(0)) return nullTime();

  // First pass: check the rows in order (so the first fault is the one reported), number the
  // series in order of first appearance and count the distinct times. Nothing of the wide frame
  // exists yet.
  std::map<std::vector<std::string_view>, size_t> series;  // factor texts (views into the input)
  std::vector<Labels> seriesLabelSets;
  std::vector<size_t> rowSeries(rows);
  std::vector<std::string_view> key(schema.factorIndices.size());
  size_t timeCount = 1;
  Time lastTime = times.time(0);
  for (size_t r = 0; r < rows; ++r) {
    if (times.isNull(r)) return nullTime();
    const Time t = times.time(r);
    if (t > lastTime) {
      ++timeCount;
      lastTime = t;
    } else if (t < lastTime) {
      return common::fail("long series must be sorted ascending by time to be converted");
    }
    for (size_t k = 0; k < key.size(); ++k) key[k] = factorText(in.fields[schema.factorIndices[k]].values, r);
    auto it = series.find(key);
    if (it == series.end()) {
      auto labels = seriesLabels(in, schema, key);
      if (!labels) return std::unexpected(labels.error());
      it = series.emplace(key, seriesLabelSets.size()).first;
      seriesLabelSets.push_back(std::move(*labels));
    }
    rowSeries[r] = it->second;
  }
  series.clear();

  const size_t valueCount = schema.valueIndices.size();
  const size_t valueFields = seriesLabelSets.size() * valueCount;
  if (options.maxCells != 0 && timeCount > options.maxCells / valueFields) {
    return common::fail(std::string(kWideFrameTooLarge) + std::to_string(valueFields) + " series × " +
                        std::to_string(timeCount) + " times, more than the limit of " +
                        std::to_string(options.maxCells) + " cells");
  }

  // Second pass: every field at its full length from the start, then each row into its cell.
  Frame wide;
  wide.name = in.name;
  wide.fields.reserve(1 + valueFields);
  wide.fields.emplace_back(in.fields[schema.timeIndex].name, FieldType::Time, timeCount);
  for (Labels& labels : seriesLabelSets) {
    for (size_t v : schema.valueIndices) {
      Field& f = wide.fields.emplace_back(in.fields[v].name, in.fields[v].type(), timeCount);
      f.labels = labels;
    }
    labels = Labels{};
  }
  Column& wideTimes = wide.fields[0].values;
  size_t row = 0;
  lastTime = times.time(0);
  if (auto s = wideTimes.setTime(0, lastTime); !s) return std::unexpected(s.error());
  for (size_t r = 0; r < rows; ++r) {
    if (const Time t = times.time(r); t != lastTime) {
      lastTime = t;
      if (auto s = wideTimes.setTime(++row, t); !s) return std::unexpected(s.error());
    }
    const size_t first = 1 + rowSeries[r] * valueCount;
    for (size_t j = 0; j < valueCount; ++j) {
      const Column& from = in.fields[schema.valueIndices[j]].values;
      if (auto s = wide.fields[first + j].values.set(row, from.value(r)); !s) return std::unexpected(s.error());
    }
  }

  std::vector<std::string> factorNames;
  for (size_t k : schema.factorIndices) factorNames.push_back(in.fields[k].name);
  sortWideFields(wide.fields, factorNames);

  wide.meta = in.meta ? *in.meta : FrameMeta{};
  wide.meta->type = std::string(kFrameTypeTimeSeriesWide);
  wide.meta->typeVersion = {0, 1};
  return wide;
}

}  // namespace sdk
