#pragma once
// Builds a frame from cells of the caller's own type: each field has a converter that turns a
// cell into a field value, and the frame is created typed, sized and empty up front.
//   sdk::FrameInputConverter<Cell> c(converters, rows);
//   if (auto r = c.set(field, row, cell); !r) return std::unexpected(r.error());
//   sdk::Frame f = std::move(c).takeFrame();
// Not thread-safe; one per frame being built. Converter functions must be safe to call from
// any thread when the converter list is shared between calls.

#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.h"
#include "sdk/frames/frame.h"

namespace sdk {

// The type of the field a converter fills, and how a cell becomes that field's value. An
// empty `convert` stores the cell itself, which then has to be a FieldValue.
template <class Cell>
struct FieldConverter {
  FieldType outputFieldType = FieldType::NullableString;
  std::function<common::Result<FieldValue>(const Cell&)> convert;
};

template <class Cell>
class FrameInputConverter {
 public:
  // A frame with an empty name and one unnamed field per converter, in order, each holding
  // `rowLen` entries: null for nullable types, zero / "" / false otherwise.
  FrameInputConverter(std::vector<FieldConverter<Cell>> converters, size_t rowLen)
      : converters_(std::move(converters)) {
    frame_.fields.reserve(converters_.size());
    for (const auto& c : converters_) frame_.fields.emplace_back(std::string(), c.outputFieldType, rowLen);
  }

  // Converts `cell` with field `fieldIdx`'s converter and stores the value at `rowIdx`. The
  // converter's error is returned unchanged, and then nothing is stored.
  common::Result<void> set(size_t fieldIdx, size_t rowIdx, const Cell& cell) {
    if (fieldIdx >= converters_.size()) {
      return common::fail("field index " + std::to_string(fieldIdx) + " is out of range for a frame of " +
                          std::to_string(converters_.size()) + " fields");
    }
    const auto& convert = converters_[fieldIdx].convert;
    if (convert) {
      common::Result<FieldValue> v = convert(cell);
      if (!v) return std::unexpected(std::move(v.error()));
      return frame_.fields[fieldIdx].values.set(rowIdx, *v);
    }
    if constexpr (std::is_constructible_v<FieldValue, const Cell&>) {
      return frame_.fields[fieldIdx].values.set(rowIdx, FieldValue(cell));
    } else {
      return common::fail("field " + std::to_string(fieldIdx) + " has no converter");
    }
  }

  Frame& frame() { return frame_; }
  const Frame& frame() const { return frame_; }
  Frame takeFrame() && { return std::move(frame_); }

 private:
  std::vector<FieldConverter<Cell>> converters_;
  Frame frame_;
};

}  // namespace sdk
