#pragma once
// Time-series shapes of a frame: which kind a frame is (not a time series, long or wide), and
// the conversion of a long frame (one row per time and series) to a wide one (one field per
// series, told apart by labels).
//   if (sdk::timeSeriesSchema(f).type == sdk::TimeSeriesType::Long) auto wide = sdk::longToWide(f);
// Stateless; safe to call from any number of threads on frames nobody writes.

#include <cstddef>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "sdk/frames/frame.h"

namespace sdk {

enum class TimeSeriesType : uint8_t { Not = 0, Long = 1, Wide = 2 };

// "not", "long" or "wide".
std::string_view timeSeriesTypeName(TimeSeriesType t);

struct TimeSeriesSchema {
  TimeSeriesType type = TimeSeriesType::Not;
  size_t timeIndex = 0;         // the first time field
  bool timeIsNullable = false;
  std::vector<size_t> valueIndices;   // every field but the time index and the factors
  std::vector<size_t> factorIndices;  // text and boolean fields
};

// The frame's time-series kind: not one without a time field or without value fields, long
// with factors, wide without. Row order and null times are not looked at.
TimeSeriesSchema timeSeriesSchema(const Frame& frame);

struct LongToWideOptions {
  // The most value cells (value fields × rows) the wide frame may have; 0: no bound. A long frame
  // of many series over many times is small, while its wide form grows with their product.
  size_t maxCells = 0;
};

// How a refusal because of maxCells starts: "the long time series would become N series × M
// times, more than the limit of L cells", N counting value fields, M distinct times.
inline constexpr std::string_view kWideFrameTooLarge = "the long time series would become ";

// Converts a long frame to a wide one, leaving missing cells at zero (plain types) or null
// (nullable types). Rows with equal times merge into one wide row, and for a repeated time and
// series the last row wins. Fields are ordered by name, then by label values in factor order.
// The result keeps the name, not the reference ID, and its metadata (or new metadata) gets the
// frame type "timeseries-wide", version 0.1. The input is read once to find its series and
// times; the wide frame is then allocated whole, or refused beyond `options.maxCells` before any
// of it is.
common::Result<Frame> longToWide(const Frame& longFrame, LongToWideOptions options = {});

}  // namespace sdk
