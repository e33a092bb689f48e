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
    } else if (kindOf(t) == ValueKind::Text || kindOf(t) == ValueKind::Bool) {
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

common::Result<Frame> longToWide(const Frame& in) {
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

  Frame wide;
  wide.name = in.name;
  wide.fields.emplace_back(in.fields[schema.timeIndex].name, FieldType::Time);
  Time lastTime = times.time(0);
  if (auto r = wide.fields[0].values.append(lastTime); !r) return std::unexpected(r.error());
  size_t row = 0;

  // Series by their factor texts (views into the input), to the index of their first field.
  std::map<std::vector<std::string_view>, size_t> series;
  std::vector<std::string_view> key(schema.factorIndices.size());
  const size_t valueCount = schema.valueIndices.size();

  for (size_t r = 0; r < rows; ++r) {
    if (times.isNull(r)) return nullTime();
    const Time t = times.time(r);
    if (t > lastTime) {
      ++row;
      lastTime = t;
      for (size_t f = 1; f < wide.fields.size(); ++f) wide.fields[f].values.resize(row + 1);
      if (auto a = wide.fields[0].values.append(t); !a) return std::unexpected(a.error());
    } else if (t < lastTime) {
      return common::fail("long series must be sorted ascending by time to be converted");
    }

    for (size_t k = 0; k < key.size(); ++k) key[k] = factorText(in.fields[schema.factorIndices[k]].values, r);
    auto it = series.find(key);
    if (it == series.end()) {
      auto labels = seriesLabels(in, schema, key);
      if (!labels) return std::unexpected(labels.error());
      it = series.emplace(key, wide.fields.size()).first;
      for (size_t v : schema.valueIndices) {
        Field& f = wide.fields.emplace_back(in.fields[v].name, in.fields[v].type(), row + 1);
        f.labels = *labels;
      }
    }
    for (size_t j = 0; j < valueCount; ++j) {
      const Column& from = in.fields[schema.valueIndices[j]].values;
      if (auto s = wide.fields[it->second + j].values.set(row, from.value(r)); !s) {
        return std::unexpected(s.error());
      }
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
