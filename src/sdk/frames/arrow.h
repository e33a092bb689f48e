#pragma once
// Frames as Arrow IPC files, the form Grafana reads data responses in: one self-contained file
// per frame ("ARROW1", schema message, one record batch holding every row or none for zero
// rows, footer), metadata version V5, every part 8-byte aligned.
//   auto bytes = sdk::marshalArrow(frame);       // -> DataResponse.frames
//   auto back = sdk::unmarshalArrow(*bytes);
// Stateless; safe to call from any number of threads.

#include <string>
#include <string_view>

#include "common/error.h"
#include "sdk/frames/frame.h"

namespace sdk {

// Encodes the frame. Fails only when the fields differ in length or the frame is too large to
// address in this process.
common::Result<std::string> marshalArrow(const Frame& frame);
// Same, freeing each field's values as soon as they are written, so that a large frame and its
// encoding are not held in full side by side. The frame's fields are left empty.
common::Result<std::string> marshalArrow(Frame&& frame);

// The fewest bytes the encoding of `frame`'s fields with `rows` rows can take: each cell's fixed
// width (a text's offset; validity bits are left out, as a field without nulls has none). For
// refusing a frame that could never be sent before it is built.
size_t arrowBytesAtLeast(const Frame& frame, size_t rows);

// Decodes an Arrow IPC file holding the field types frames use (Utf8, Timestamp in
// nanoseconds, signed Int 32/64, double FloatingPoint, Bool), with "name", "refId", "meta",
// "labels" and "config" metadata. Any malformed or unsupported input gives an error, never a
// crash or an allocation beyond a small multiple of the input's size.
common::Result<Frame> unmarshalArrow(std::string_view data);

}  // namespace sdk
