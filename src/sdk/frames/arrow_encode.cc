// Encoding half of arrow.h.
#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "arrow_ipc_generated.h"
#include "common/memory/huge_pages.h"
#include "sdk/frames/arrow.h"
#include "sdk/frames/arrow_format.h"

namespace sdk {
namespace {

using flatbuffers::FlatBufferBuilder;
using flatbuffers::Offset;

// Writes a Frame as one contiguous Arrow file whose size is worked out before the first byte goes
// out. encode gathers the JSON texts, builds the schema message, the batch message and the footer
// as separate flatbuffers, adds up their sizes and then writes the parts in file order through
// Output. The batch message holds offsets that layoutBody computes before writeBody writes the
// data, so those two must agree on order, lengths and padding. Column values are copied straight
// from the frame to the output and can be freed along the way.
constexpr uint64_t kMaxMetadataBytes = uint64_t{1} << 30;

// Where one Arrow buffer sits in the record batch body.
struct BufferSpan {
  // Counted from the start of the body, not of the file.
  uint64_t offset = 0;
  // The length without padding; the padding shows only in the offset of the next buffer.
  uint64_t length = 0;
};

// Per column: the validity buffer, then the values (or offsets and text bytes).
struct ColumnLayout {
  BufferSpan validity;
  BufferSpan values;
  BufferSpan text;  // text columns only
};

// The value of the "tstype" metadata key. The three numeric kinds share one name, so this text
// alone does not tell them apart; the Arrow type does.
std::string_view tsType(ValueKind k) {
  switch (k) {
    case ValueKind::Text: return "string";
    case ValueKind::Time: return "time";
    case ValueKind::Bool: return "boolean";
    case ValueKind::Int32:
    case ValueKind::Int64:
    case ValueKind::Float64: return "number";
    case ValueKind::Json: return "other";
  }
  return "other";
}

// JSON texts built once and then written into both copies of the schema.
struct SchemaTexts {
  // Absent when the frame has no meta, in which case the key is left out of the schema.
  std::optional<std::string> meta;
  std::vector<std::optional<std::string>> labels;  // one per field
};

// Both strings are finished before the table is begun, since a flatbuffer builder cannot create a
// string inside an open table.
Offset<fb::KeyValue> keyValue(FlatBufferBuilder& b, std::string_view key, std::string_view value) {
  const auto k = b.CreateString(key.data(), key.size());
  const auto v = b.CreateString(value.data(), value.size());
  return fb::CreateKeyValue(b, k, v);
}

// Returns the tag together with the table because both have to be stored in the field. The
// decoder's arrowFieldType does the reverse, so a kind added here needs a case there.
std::pair<fb::Type, Offset<void>> arrowType(FlatBufferBuilder& b, ValueKind kind) {
  switch (kind) {
    case ValueKind::Text: return {fb::Type::Utf8, fb::CreateUtf8(b).Union()};
    case ValueKind::Time:
      return {fb::Type::Timestamp, fb::CreateTimestamp(b, fb::TimeUnit::NANOSECOND).Union()};
    case ValueKind::Int32: return {fb::Type::Int, fb::CreateInt(b, 32, true).Union()};
    case ValueKind::Int64: return {fb::Type::Int, fb::CreateInt(b, 64, true).Union()};
    case ValueKind::Float64:
      return {fb::Type::FloatingPoint, fb::CreateFloatingPoint(b, fb::Precision::DOUBLE).Union()};
    case ValueKind::Bool: return {fb::Type::Bool, fb::CreateBool(b).Union()};
    case ValueKind::Json: return {fb::Type::Binary, fb::CreateBinary(b).Union()};
  }
  return {fb::Type::NONE, 0};
}

// Keys in byte order, as Grafana's own encoder writes them; readers look them up by name.
Offset<fb::Schema> buildSchema(FlatBufferBuilder& b, const Frame& frame, const SchemaTexts& texts) {
  std::vector<Offset<fb::Field>> fields;
  fields.reserve(frame.fields.size());
  for (size_t i = 0; i < frame.fields.size(); ++i) {
    const Field& f = frame.fields[i];
    std::vector<Offset<fb::KeyValue>> kvs;
    if (f.config) kvs.push_back(keyValue(b, "config", *f.config));
    if (texts.labels[i]) kvs.push_back(keyValue(b, "labels", *texts.labels[i]));
    kvs.push_back(keyValue(b, "tstype", tsType(kindOf(f.type()))));
    // Vectors, names and types are built before CreateField for the same reason as in keyValue:
    // nested objects must be complete before their parent starts.
    const auto metadata = b.CreateVector(kvs);
    const auto name = b.CreateString(f.name);
    const auto [typeTag, type] = arrowType(b, kindOf(f.type()));
    const auto children = b.CreateVector(std::vector<Offset<fb::Field>>{});
    // The 0 is the empty dictionary slot: values are stored directly, and the decoder refuses
    // fields that have a dictionary.
    fields.push_back(fb::CreateField(b, name, isNullable(f.type()), typeTag, type, 0, children, metadata));
  }
  const auto fieldVec = b.CreateVector(fields);
  std::vector<Offset<fb::KeyValue>> kvs;
  if (texts.meta) kvs.push_back(keyValue(b, "meta", *texts.meta));
  kvs.push_back(keyValue(b, "name", frame.name));
  kvs.push_back(keyValue(b, "refId", frame.refId));
  const auto metadata = b.CreateVector(kvs);
  return fb::CreateSchema(b, fb::Endianness::Little, fieldVec, metadata);
}

// Bytes of a fixed-width or boolean column's value buffer for `rows` rows: its stored values and
// the zeros of the rows after them.
size_t valueBufferBytes(const Column& c, size_t rows) {
  // A width of 0 marks booleans, which are packed as bits; their stored bytes are taken as they
  // are. With a width of 8, 10 rows of which 6 are stored give 80 bytes: 48 stored and 32 of
  // zeros.
  const size_t width = valueWidth(c.type());
  return width ? rows * width : c.valueBytes().size();
}

// Assigns offsets in the order in which writeBody writes. For 3 rows without nulls, an Int64
// column takes 24 bytes at 0; a text column after it has 16 bytes of offsets at 24 and, for 3
// bytes of text, a buffer at 40, which is padded to give a bodyLength of 48.
std::vector<ColumnLayout> layoutBody(const Frame& frame, size_t rows, uint64_t& bodyLength) {
  std::vector<ColumnLayout> layout(frame.fields.size());
  uint64_t pos = 0;
  auto place = [&pos](uint64_t length) {
    const BufferSpan span{pos, length};
    // Advances by the padded length, so the next buffer starts on a multiple of 8. A length of 0
    // takes no space.
    pos += detail::pad8(length);
    return span;
  };
  for (size_t i = 0; i < frame.fields.size(); ++i) {
    const Column& c = frame.fields[i].values;
    ColumnLayout& l = layout[i];
    // A column without nulls needs no bitmap: its buffer is recorded with length 0.
    l.validity = place(c.nullCount() > 0 ? c.validityBits().size() : 0);
    if (storesText(c.type())) {
      l.values = place((static_cast<uint64_t>(rows) + 1) * sizeof(int32_t));
      l.text = place(c.textBytes().size());
    } else {
      l.values = place(valueBufferBytes(c, rows));
    }
  }
  bodyLength = pos;
  return layout;
}

Offset<fb::RecordBatch> buildRecordBatch(FlatBufferBuilder& b, const Frame& frame, size_t rows,
                                         const std::vector<ColumnLayout>& layout) {
  std::vector<fb::FieldNode> nodes;
  std::vector<fb::Buffer> buffers;
  nodes.reserve(frame.fields.size());
  buffers.reserve(frame.fields.size() * 3);
  for (size_t i = 0; i < frame.fields.size(); ++i) {
    const Column& c = frame.fields[i].values;
    // The null count must agree with the bitmap's presence: both follow from nullCount(), so a
    // count of 0 goes with a validity buffer of length 0.
    nodes.emplace_back(static_cast<int64_t>(rows), static_cast<int64_t>(c.nullCount()));
    const ColumnLayout& l = layout[i];
    buffers.emplace_back(static_cast<int64_t>(l.validity.offset), static_cast<int64_t>(l.validity.length));
    buffers.emplace_back(static_cast<int64_t>(l.values.offset), static_cast<int64_t>(l.values.length));
    // Three buffers for text and two otherwise, the same split the decoder expects from
    // buffersPerColumn.
    if (storesText(c.type())) {
      buffers.emplace_back(static_cast<int64_t>(l.text.offset), static_cast<int64_t>(l.text.length));
    }
  }
  const auto nodeVec = b.CreateVectorOfStructs(nodes);
  const auto bufferVec = b.CreateVectorOfStructs(buffers);
  return fb::CreateRecordBatch(b, static_cast<int64_t>(rows), nodeVec, bufferVec);
}

// bodyLength is the size of the data following the message, 0 for a schema. The buffer is finished
// without a size prefix, as Output::message writes the framing itself.
void finishMessage(FlatBufferBuilder& b, fb::MessageHeader type, Offset<void> header, uint64_t bodyLength) {
  b.Finish(fb::CreateMessage(b, fb::MetadataVersion::V5, type, header, static_cast<int64_t>(bodyLength)));
}

// Continuation marker, padded length, message, zero padding: 8 + pad8(message) bytes.
uint64_t framedSize(const FlatBufferBuilder& b) { return 8 + detail::pad8(b.GetSize()); }

// Collects the file in one string reserved at its full size, so that appending does not reallocate
// and copy a large frame.
class Output {
 public:
  explicit Output(size_t size) {
    out_.reserve(common::memory::wholeHugePagesCapacity(size));
    // Comes after the reserve because the advice applies to the memory the string holds at that
    // moment.
    common::memory::adviseHugePages(out_.data(), out_.capacity());
  }
  void bytes(const void* p, size_t n) { out_.append(static_cast<const char*>(p), n); }
  void zeros(size_t n) { out_.append(n, '\0'); }
  // Pads by the position in the whole output, which equals padding the part itself because the
  // parts before it end on multiples of 8. At size 13 it adds 3 zeros.
  void padTo8() { zeros(static_cast<size_t>(detail::pad8(out_.size()) - out_.size())); }
  void int32(int32_t v) { bytes(&v, sizeof v); }  // little-endian targets only
  void message(const FlatBufferBuilder& b) {
    int32(-1);
    // The stored length includes the padding: a message of 130 bytes is announced as 136 and
    // followed by 6 zeros, 144 bytes with the prefix, as framedSize computes.
    int32(static_cast<int32_t>(detail::pad8(b.GetSize())));
    bytes(b.GetBufferPointer(), b.GetSize());
    padTo8();
  }
  size_t size() const { return out_.size(); }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// Writes the fields' buffers. `consumed` is the frame itself when each field's values are to be
// freed as soon as they are written, or nullptr.
void writeBody(Output& out, const Frame& frame, size_t rows, Frame* consumed) {
  for (size_t i = 0; i < frame.fields.size(); ++i) {
    const Column& c = frame.fields[i].values;
    // The same condition as in layoutBody; if the two differed, the later buffers would sit at
    // other places than the batch message says.
    if (c.nullCount() > 0) {
      out.bytes(c.validityBits().data(), c.validityBits().size());
      out.padTo8();
    }
    if (storesText(c.type())) {
      // For 5 rows of which 3 are stored and a last offset of 7, the 4 stored offsets are followed
      // by 7 and 7, which makes the 24 bytes layoutBody reserved.
      const auto offsets = c.textOffsets();
      out.bytes(offsets.data(), offsets.size_bytes());
      // Rows after the last stored text are empty: their offsets repeat the last one.
      for (size_t i = c.textRowsStored(); i < rows; ++i) out.int32(offsets.back());
      out.padTo8();
      out.bytes(c.textBytes().data(), c.textBytes().size());
      out.padTo8();
    } else {
      out.bytes(c.valueBytes().data(), c.valueBytes().size());
      // Rows after the last stored value are zero.
      out.zeros(valueBufferBytes(c, rows) - c.valueBytes().size());
      out.padTo8();
    }
    // Done last, since c refers to the very column that is emptied here.
    if (consumed) {
      // Moved out rather than assigned over: a string assigned an empty one keeps its buffer.
      const FieldType type = c.type();
      // The values move into a local that is destroyed at the end of this block, which releases
      // their memory before the next field is written.
      const Column written = std::move(consumed->fields[i].values);
      // Leaves a valid empty column of the same type behind.
      consumed->fields[i].values = Column(type);
    }
  }
}

// `consumed` is either null or points to `frame` itself. It is touched only in writeBody, after
// the last failure return, so a frame that cannot be encoded keeps its values.
common::Result<std::string> encode(const Frame& frame, Frame* consumed) {
  static_assert(std::endian::native == std::endian::little, "Arrow data is written in native byte order");
  auto rowCount = rowLen(frame);
  if (!rowCount) return std::unexpected(std::move(rowCount.error()));
  const size_t rows = *rowCount;

  SchemaTexts texts;
  if (frame.meta) texts.meta = frameMetaJson(*frame.meta);
  texts.labels.reserve(frame.fields.size());
  // A flatbuffer holds at most 2 GiB; stay far below it rather than let the builder abort.
  uint64_t metadataBytes = frame.name.size() + frame.refId.size() + (texts.meta ? texts.meta->size() : 0);
  for (const Field& f : frame.fields) {
    texts.labels.push_back(f.labels ? std::optional<std::string>(labelsJson(*f.labels)) : std::nullopt);
    // The 64 is a flat allowance per field for the tables around the texts, so that a great many
    // fields with short names count as well.
    metadataBytes += 64 + f.name.size() + (f.config ? f.config->size() : 0) +
                     (texts.labels.back() ? texts.labels.back()->size() : 0);
  }
  if (metadataBytes > kMaxMetadataBytes) {
    return common::fail("frame metadata is too large to encode as arrow: " + std::to_string(metadataBytes) +
                        " bytes");
  }

  FlatBufferBuilder schemaMsg(1024);
  finishMessage(schemaMsg, fb::MessageHeader::Schema, buildSchema(schemaMsg, frame, texts).Union(), 0);

  // Zero rows: no record batch at all, only the schema.
  std::optional<FlatBufferBuilder> batchMsg;
  uint64_t bodyLength = 0;
  if (rows > 0) {
    const auto layout = layoutBody(frame, rows, bodyLength);
    batchMsg.emplace(1024);
    finishMessage(*batchMsg, fb::MessageHeader::RecordBatch,
                  buildRecordBatch(*batchMsg, frame, rows, layout).Union(), bodyLength);
  }

  // File position of the batch message, which the footer's block records so that a reader can jump
  // to it.
  const uint64_t schemaEnd = detail::kMagicPadded.size() + framedSize(schemaMsg);
  FlatBufferBuilder footer(1024);
  std::vector<fb::Block> blocks;
  if (batchMsg) {
    // The metadata length covers the marker and length prefix as well as the padding, which is why
    // framedSize is used rather than the builder's size.
    blocks.emplace_back(static_cast<int64_t>(schemaEnd), static_cast<int32_t>(framedSize(*batchMsg)),
                        static_cast<int64_t>(bodyLength));
  }
  {
    // Built a second time because offsets are valid only within the builder that made them.
    const auto schema = buildSchema(footer, frame, texts);
    const auto dictionaries = footer.CreateVectorOfStructs(std::vector<fb::Block>{});
    const auto batches = footer.CreateVectorOfStructs(blocks);
    footer.Finish(fb::CreateFooter(footer, fb::MetadataVersion::V5, schema, dictionaries, batches));
  }

  // Adds up exactly the parts written below, in the same order; a part added there has to be
  // counted here too.
  const uint64_t total = schemaEnd + (batchMsg ? framedSize(*batchMsg) + bodyLength : 0) +
                         detail::kEndOfStream.size() + footer.GetSize() + 4 + detail::kMagic.size();
  if (total > std::numeric_limits<size_t>::max() / 2 || bodyLength > std::numeric_limits<int64_t>::max()) {
    return common::fail("frame is too large to encode as arrow: " + std::to_string(total) + " bytes");
  }

  Output out(static_cast<size_t>(total));
  out.bytes(detail::kMagicPadded.data(), detail::kMagicPadded.size());
  out.message(schemaMsg);
  if (batchMsg) {
    out.message(*batchMsg);
    writeBody(out, frame, rows, consumed);
  }
  out.bytes(detail::kEndOfStream.data(), detail::kEndOfStream.size());
  out.bytes(footer.GetBufferPointer(), footer.GetSize());
  // Lets a reader find the start of the footer from the end of the file, as unmarshalArrow does.
  out.int32(static_cast<int32_t>(footer.GetSize()));
  out.bytes(detail::kMagic.data(), detail::kMagic.size());
  return out.take();
}

}  // namespace

common::Result<std::string> marshalArrow(const Frame& frame) { return encode(frame, nullptr); }

// Passes the same object twice, to be read and to be emptied. With zero rows no body is written,
// so the fields stay as they are.
common::Result<std::string> marshalArrow(Frame&& frame) { return encode(frame, &frame); }

// Reads just the field types, so the frame may still be without values when this is called.
size_t arrowBytesAtLeast(const Frame& frame, size_t rows) {
  // In bits, so that booleans and validity count as they are stored.
  uint64_t bits = 0;
  for (const Field& f : frame.fields) {
    switch (kindOf(f.type())) {
      case ValueKind::Text:
      case ValueKind::Json:
      case ValueKind::Int32: bits += 32; break;
      case ValueKind::Time:
      case ValueKind::Int64:
      case ValueKind::Float64: bits += 64; break;
      case ValueKind::Bool: bits += 1; break;
    }
  }
  // Checks by division whether the product would overflow and then answers with the largest value,
  // so a huge row count does not wrap to a small size. An Int64 and a Bool field make 65 bits, so
  // 100 rows give 6500 bits, or 812 bytes rounded down, which keeps it a lower bound.
  const uint64_t bytes = bits > 0 && rows > UINT64_MAX / bits ? UINT64_MAX : bits * rows / 8;
  return static_cast<size_t>(std::min<uint64_t>(bytes, SIZE_MAX));
}

}  // namespace sdk
