// Decoding half of arrow.h. Every offset and length read from the input is checked before use,
// flatbuffers pass the Verifier first, and the decoded rows are bounded by the input's size.
#include "sdk/frames/arrow.h"

#include <bit>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include <simdjson.h>

#include "arrow_ipc_generated.h"
#include "sdk/frames/arrow_format.h"

namespace sdk {
namespace {

// Turns the bytes of an Arrow file into a Frame, starting from the footer at the end of the input.
// unmarshalArrow locates and verifies the footer, frameFromSchema makes the empty typed fields and
// the metadata from the schema stored there, and readBatch then appends the rows of one block
// after another through appendColumn. The schema message at the front of the file is not read.
// Flatbuffers are copied to aligned memory before use, while column data is read straight from the
// input. Failures travel up as errors made by bad, and the partly filled frame is dropped.
constexpr std::string_view kPrefix = "can not decode arrow frame: ";

// Returns std::unexpected, so functions with different Result types can all write `return
// bad(...)`. Callers in this file hand such an error on unchanged, which keeps the prefix from
// being repeated.
std::unexpected<common::Error> bad(std::string detail) {
  return std::unexpected(common::Error(std::string(kPrefix) + detail));
}

// The caller must have checked that four bytes exist at `at`. memcpy is used because the position
// may be unaligned; the bytes are taken in native order.
int32_t readInt32(std::string_view data, size_t at) {
  int32_t v;
  std::memcpy(&v, data.data() + at, sizeof v);
  return v;
}

// A flatbuffer copied to 8-aligned memory: the input may sit at any address, and flatbuffers
// reads scalars in place.
class AlignedBuffer {
 public:
  // Rounds the size up to whole 8-byte words, so 13 bytes take two words and the last three bytes
  // stay zero.
  explicit AlignedBuffer(std::string_view bytes) : words_((bytes.size() + 7) / 8) {
    if (!bytes.empty()) std::memcpy(words_.data(), bytes.data(), bytes.size());
    size_ = bytes.size();
  }
  // Roots and vectors obtained from this pointer point into words_, so the buffer must outlive
  // them.
  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(words_.data()); }
  size_t size() const { return size_; }

 private:
  std::vector<uint64_t> words_;
  // The byte count without the rounding, so that the Verifier judges the real length rather than
  // the padded one.
  size_t size_ = 0;
};

// Element i of a vector of structs, copied out: the Verifier checks such vectors for 4-byte
// alignment only, and the Arrow structs hold 8-byte fields, so they may not be read in place.
template <class T>
T structAt(const flatbuffers::Vector<const T*>& v, size_t i) {
  // memcpy into a T is defined only for trivially copyable types.
  static_assert(std::is_trivially_copyable_v<T>);
  T out;
  // Data() is a byte pointer, so the stride is written out. The caller must keep i below the size
  // of the vector, as nothing is checked here.
  std::memcpy(&out, v.Data() + i * sizeof(T), sizeof(T));
  return out;
}

// Flatbuffers may leave out any string, a metadata key or value included; it reads as empty, as a
// present empty string would. The view points at a literal rather than null: the JSON parser
// copies it with memcpy, which must not be given null even for zero bytes.
std::string_view str(const flatbuffers::String* s) { return s == nullptr ? std::string_view("") : s->string_view(); }

// -- metadata JSON --------------------------------------------------------------------------

// The JSON object in `json`, or `failure` as the error. The object lives in `parser`.
common::Result<simdjson::dom::object> parseObject(simdjson::dom::parser& parser, std::string_view json,
                                                  std::string_view failure) {
  simdjson::dom::object obj;
  // One check covers both invalid JSON and valid JSON that is not an object, such as a list.
  // simdjson copies the input into its own padded buffer by default, so the view needs no spare
  // bytes after it.
  if (parser.parse(json.data(), json.size()).get(obj) != simdjson::SUCCESS) return bad(std::string(failure));
  return obj;
}

// Keys and values are copied into Labels because the parser, which owns the parsed strings, ends
// with this function. If a key occurs twice, the later value wins. An empty object gives labels
// that are present but empty.
common::Result<Labels> parseLabels(std::string_view json) {
  simdjson::dom::parser parser;
  auto obj = parseObject(parser, json, "field labels are not a JSON object");
  if (!obj) return std::unexpected(obj.error());
  Labels labels;
  for (auto [key, value] : *obj) {
    std::string_view v;
    if (value.get(v) != simdjson::SUCCESS) return bad("label \"" + std::string(key) + "\" is not a string");
    labels[std::string(key)] = std::string(v);
  }
  return labels;
}

// The match is exact and case-sensitive, so "Warning" fails where "warning" is accepted.
common::Result<NoticeSeverity> parseSeverity(std::string_view s) {
  if (s == "info") return NoticeSeverity::Info;
  if (s == "warning") return NoticeSeverity::Warning;
  if (s == "error") return NoticeSeverity::Error;
  return bad("unrecognized notice severity " + std::string(s));
}

// Reads `key` of `obj` as text into `out`; a missing key or null keeps `out`.
common::Result<void> optionalText(simdjson::dom::object obj, std::string_view key, std::string& out) {
  simdjson::dom::element el;
  // A failed lookup is treated as an absent key, not as an error. Null is tested before the type,
  // since asking null for a string would fail.
  if (obj.at_key(key).get(el) != simdjson::SUCCESS || el.is_null()) return {};
  std::string_view v;
  if (el.get(v) != simdjson::SUCCESS) return bad("frame meta \"" + std::string(key) + "\" is not a string");
  out = std::string(v);
  return {};
}

common::Result<Notice> parseNotice(simdjson::dom::element el) {
  simdjson::dom::object obj;
  if (el.get(obj) != simdjson::SUCCESS) return bad("frame meta notice is not an object");
  Notice n;  // a missing severity means info
  simdjson::dom::element severity;
  // Missing and null severities both leave the default of Notice in place; text that is present
  // must be one of the known names.
  if (obj.at_key("severity").get(severity) == simdjson::SUCCESS && !severity.is_null()) {
    std::string_view text;
    if (severity.get(text) != simdjson::SUCCESS) return bad("frame meta notice \"severity\" is not a string");
    auto s = parseSeverity(text);
    if (!s) return std::unexpected(s.error());
    n.severity = *s;
  }
  if (auto r = optionalText(obj, "text", n.text); !r) return std::unexpected(r.error());
  if (auto r = optionalText(obj, "link", n.link); !r) return std::unexpected(r.error());
  simdjson::dom::element inspect;
  if (obj.at_key("inspect").get(inspect) == simdjson::SUCCESS && !inspect.is_null()) {
    int64_t v = 0;
    // The range is checked before the cast, so that no number outside the enum's range up to Stats
    // becomes an InspectType. A fraction such as 1.5 fails already as it is not an integer.
    if (inspect.get(v) != simdjson::SUCCESS || v < 0 || v > static_cast<int64_t>(InspectType::Stats)) {
      return bad("frame meta notice \"inspect\" is not a known inspect type");
    }
    n.inspect = static_cast<InspectType>(v);
  }
  return n;
}

common::Result<QueryStat> parseStat(simdjson::dom::element el) {
  simdjson::dom::object obj;
  if (el.get(obj) != simdjson::SUCCESS) return bad("frame meta stat is not an object");
  QueryStat stat;
  if (auto r = optionalText(obj, "displayName", stat.displayName); !r) return std::unexpected(r.error());
  if (auto r = optionalText(obj, "unit", stat.unit); !r) return std::unexpected(r.error());
  simdjson::dom::element value;
  // The order of the conditions matters: the value is converted only if it exists and is not null,
  // so the error is raised just for a value of the wrong type.
  if (obj.at_key("value").get(value) == simdjson::SUCCESS && !value.is_null() &&
      value.get(stat.value) != simdjson::SUCCESS) {
    return bad("frame meta stat \"value\" is not a number");
  }
  return stat;
}

// Unknown keys are skipped, as Grafana does; known keys of the wrong type fail.
common::Result<FrameMeta> parseMeta(std::string_view json) {
  // The object and its elements refer to memory of this parser, so what is kept in meta has to be
  // copied out before the return.
  simdjson::dom::parser parser;
  auto parsed = parseObject(parser, json, "frame meta is not a JSON object");
  if (!parsed) return std::unexpected(parsed.error());
  const simdjson::dom::object obj = *parsed;
  FrameMeta meta;
  if (auto r = optionalText(obj, "type", meta.type); !r) return std::unexpected(r.error());
  if (auto r = optionalText(obj, "preferredVisualisationType", meta.preferredVisualisationType); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = optionalText(obj, "executedQueryString", meta.executedQueryString); !r) {
    return std::unexpected(r.error());
  }
  simdjson::dom::element el;
  if (obj.at_key("typeVersion").get(el) == simdjson::SUCCESS && !el.is_null()) {
    simdjson::dom::array arr;
    // The exact size is required here because the loop below writes to typeVersion by a running
    // index without checking it; a list of three would run past the pair.
    if (el.get(arr) != simdjson::SUCCESS || arr.size() != 2) return bad("frame meta \"typeVersion\" is not a pair");
    size_t i = 0;
    for (auto part : arr) {
      uint64_t v = 0;
      // Reading as uint64_t refuses negative numbers and fractions, and the comparison then
      // refuses what would be cut by the cast: 4294967295 passes, 4294967296 does not.
      if (part.get(v) != simdjson::SUCCESS || v > std::numeric_limits<uint32_t>::max()) {
        return bad("frame meta \"typeVersion\" is not a pair of unsigned integers");
      }
      meta.typeVersion[i++] = static_cast<uint32_t>(v);
    }
  }
  // The value may be of any JSON type; it is kept as compact JSON text and not interpreted.
  if (obj.at_key("custom").get(el) == simdjson::SUCCESS && !el.is_null()) meta.custom = simdjson::minify(el);
  if (obj.at_key("stats").get(el) == simdjson::SUCCESS && !el.is_null()) {
    simdjson::dom::array arr;
    if (el.get(arr) != simdjson::SUCCESS) return bad("frame meta \"stats\" is not a list");
    for (auto item : arr) {
      auto stat = parseStat(item);
      if (!stat) return std::unexpected(stat.error());
      meta.stats.push_back(std::move(*stat));
    }
  }
  if (obj.at_key("notices").get(el) == simdjson::SUCCESS && !el.is_null()) {
    simdjson::dom::array arr;
    if (el.get(arr) != simdjson::SUCCESS) return bad("frame meta \"notices\" is not a list");
    for (auto item : arr) {
      auto n = parseNotice(item);
      if (!n) return std::unexpected(n.error());
      meta.notices.push_back(std::move(*n));
    }
  }
  return meta;
}

// -- schema ---------------------------------------------------------------------------------

common::Result<FieldType> arrowFieldType(const fb::Field& f) {
  // With a dictionary the column would hold indices rather than the values themselves, which
  // appendColumn does not look up.
  if (f.dictionary() != nullptr) return bad("dictionary-encoded fields are not supported");
  // Nullability is part of the frame's field type: the same Arrow type maps to one of two
  // FieldType values, and appendColumn later consults it to decide whether the validity bitmap
  // counts.
  const bool nullable = f.nullable();
  switch (f.type_type()) {
    case fb::Type::Utf8:
      // The type tag and its table are stored separately, so the tag can be set while the table is
      // absent. Breaking out of the switch leads to the shared error at the end.
      if (f.type_as_Utf8() == nullptr) break;
      return fieldTypeOf(ValueKind::Text, nullable);
    case fb::Type::Binary:
      if (f.type_as_Binary() == nullptr) break;
      // Binary stands for JSON columns, mirroring arrowType in the encoder.
      return fieldTypeOf(ValueKind::Json, nullable);
    case fb::Type::Bool:
      if (f.type_as_Bool() == nullptr) break;
      return fieldTypeOf(ValueKind::Bool, nullable);
    case fb::Type::Timestamp: {
      const auto* t = f.type_as_Timestamp();
      if (t == nullptr) break;
      if (t->unit() != fb::TimeUnit::NANOSECOND) return bad("only nanosecond timestamps are supported");
      return fieldTypeOf(ValueKind::Time, nullable);
    }
    case fb::Type::Int: {
      const auto* t = f.type_as_Int();
      if (t == nullptr) break;
      if (t->is_signed() && t->bit_width() == 32) return fieldTypeOf(ValueKind::Int32, nullable);
      if (t->is_signed() && t->bit_width() == 64) return fieldTypeOf(ValueKind::Int64, nullable);
      return bad("unsupported integer type: " + std::string(t->is_signed() ? "" : "un") + "signed " +
                 std::to_string(t->bit_width()) + " bits");
    }
    case fb::Type::FloatingPoint: {
      const auto* t = f.type_as_FloatingPoint();
      if (t == nullptr) break;
      if (t->precision() != fb::Precision::DOUBLE) return bad("only double precision floats are supported");
      return fieldTypeOf(ValueKind::Float64, nullable);
    }
    default:
      return bad("unsupported arrow type " + std::to_string(static_cast<int>(f.type_type())));
  }
  return bad("could not load field type data");
}

// The frame with its typed, empty fields and the schema's metadata.
common::Result<Frame> frameFromSchema(const fb::Schema& schema) {
  // Values are later copied out of the body without swapping bytes.
  if (schema.endianness() != fb::Endianness::Little) return bad("big-endian data is not supported");
  Frame frame;
  if (const auto* kvs = schema.custom_metadata()) {
    // Keys not named below are skipped. If a key is repeated, the last one wins.
    for (const auto* kv : *kvs) {
      const std::string_view key = str(kv->key());
      if (key == "name") {
        frame.name = std::string(str(kv->value()));
      } else if (key == "refId") {
        frame.refId = std::string(str(kv->value()));
      } else if (key == "meta") {
        auto meta = parseMeta(str(kv->value()));
        if (!meta) return std::unexpected(meta.error());
        frame.meta = std::move(*meta);
      }
    }
  }
  if (const auto* fields = schema.fields()) {
    frame.fields.reserve(fields->size());
    for (const auto* f : *fields) {
      auto type = arrowFieldType(*f);
      if (!type) return std::unexpected(type.error());
      // The reference stays valid while the metadata is filled in, because no further field is
      // added before the next round of the loop.
      Field& field = frame.fields.emplace_back(std::string(str(f->name())), *type);
      if (const auto* kvs = f->custom_metadata()) {
        for (const auto* kv : *kvs) {
          const std::string_view key = str(kv->key());
          if (key == "labels") {
            auto labels = parseLabels(str(kv->value()));
            if (!labels) return std::unexpected(labels.error());
            field.labels = std::move(*labels);
          } else if (key == "config") {
            // The config is kept as raw text and not parsed, so malformed JSON in it does not fail
            // the decoding.
            field.config = std::string(str(kv->value()));
          }
        }
      }
    }
  }
  return frame;
}

// -- record batches -------------------------------------------------------------------------

// One record batch body and the checked spans of its buffers.
struct Body {
  // Buffer offsets count from the start of this view, not from the start of the file.
  std::string_view bytes;
  const flatbuffers::Vector<const fb::Buffer*>* buffers;
  // Index of the buffer that take hands out next. It runs on across columns, so each column has to
  // take exactly as many as buffersPerColumn says, or the following ones read the wrong data.
  size_t next = 0;

  // Does not check next against the number of buffers; readBatch has compared the two counts
  // beforehand. The length is compared with what remains after the offset, so the sum cannot
  // overflow: in a body of 64 bytes, offset 40 with length 32 fails because 32 exceeds 24.
  common::Result<std::string_view> take() {
    const fb::Buffer b = structAt(*buffers, next++);
    const int64_t off = b.offset();
    const int64_t len = b.length();
    if (off < 0 || len < 0 || static_cast<uint64_t>(off) > bytes.size() ||
        static_cast<uint64_t>(len) > bytes.size() - static_cast<uint64_t>(off)) {
      return bad("buffer " + std::to_string(next - 1) + " lies outside the record batch body");
    }
    return bytes.substr(static_cast<size_t>(off), static_cast<size_t>(len));
  }
};

// Arrow bitmaps start at the lowest bit: i = 10 reads bit 2 of byte 1. The caller checks that the
// bitmap is long enough.
bool bit(std::string_view bits, size_t i) { return (static_cast<uint8_t>(bits[i / 8]) >> (i % 8)) & 1; }

// Text has validity, offsets and bytes; other columns have validity and values. A time column and
// a text column thus need five buffers. This must match what appendColumn takes and
// buildRecordBatch writes.
size_t buffersPerColumn(FieldType t) { return storesText(t) ? 3 : 2; }

common::Result<void> appendColumn(Column& column, const fb::FieldNode& node, size_t rows, Body& body) {
  // Once this holds, rows is the one count that the size checks and the loop below rely on.
  if (node.length() != static_cast<int64_t>(rows)) {
    return bad("field node length " + std::to_string(node.length()) + " differs from the batch length " +
               std::to_string(rows));
  }
  if (node.null_count() < 0 || node.null_count() > node.length()) return bad("field node has a bad null count");
  // Taken even if it goes unused, to keep the buffer order in step.
  auto validity = body.take();
  if (!validity) return std::unexpected(validity.error());
  // Validity counts only when nulls are declared; non-nullable fields read their stored values.
  const bool useValidity = node.null_count() > 0 && isNullable(column.type());
  if (useValidity && validity->size() < (rows + 7) / 8) return bad("validity bitmap is too short");
  auto values = body.take();
  if (!values) return std::unexpected(values.error());
  std::string_view text;
  if (storesText(column.type())) {
    auto t = body.take();
    if (!t) return std::unexpected(t.error());
    text = *t;
  }
  if (rows == 0) return {};  // some writers leave the buffers of empty batches empty

  // Json is read as Text because both are stored as offsets and bytes; the other kinds keep their
  // own layout.
  const ValueKind kind = storesText(column.type()) ? ValueKind::Text : kindOf(column.type());
  size_t width = 0;
  switch (kind) {
    case ValueKind::Text:
      // There is one more offset than rows: 3 rows need 4 offsets, 16 bytes. Dividing the size
      // instead of multiplying the rows avoids overflow.
      if (values->size() / 4 < rows + 1) return bad("text offsets buffer is too short");
      break;
    case ValueKind::Bool:
      if (values->size() < (rows + 7) / 8) return bad("boolean values buffer is too short");
      break;
    case ValueKind::Int32: width = 4; break;
    default: width = 8; break;
  }
  // The width is 0 for text and booleans, which were checked in the switch, and is tested first to
  // avoid dividing by zero.
  if (width != 0 && values->size() / width < rows) return bad("values buffer is too short");

  // Rows go after those of earlier batches, so a file with several batches ends up as one frame.
  const size_t base = column.size();
  column.resize(base + rows);
  // The first offset need not be 0. Each row starts where the previous one ended, so one new
  // offset is read per row: offsets 0, 2, 2, 5 give texts of 2, 0 and 3 bytes.
  int32_t prevOffset = kind == ValueKind::Text ? readInt32(*values, 0) : 0;
  for (size_t i = 0; i < rows; ++i) {
    const bool valid = !useValidity || bit(*validity, i);
    FieldValue v;
    switch (kind) {
      case ValueKind::Text: {
        const int32_t end = readInt32(*values, (i + 1) * 4);
        // Together these conditions give 0 <= prevOffset <= end <= text.size(), so the casts and
        // the substr below are in range. Null rows pass through the check too, as the next row
        // starts from their end.
        if (prevOffset < 0 || end < prevOffset || static_cast<size_t>(end) > text.size()) {
          return bad("text offsets are out of order or out of range");
        }
        v = text.substr(static_cast<size_t>(prevOffset), static_cast<size_t>(end - prevOffset));
        prevOffset = end;
        break;
      }
      case ValueKind::Json: break;  // read as text above
      case ValueKind::Bool: v = bit(*values, i); break;
      case ValueKind::Int32: v = readInt32(*values, i * 4); break;
      case ValueKind::Int64:
      case ValueKind::Time:
      case ValueKind::Float64: {
        int64_t raw;
        // All three kinds are 8 bytes wide, so the bits are fetched once and then interpreted;
        // bit_cast keeps the exact pattern of a double, NaN included.
        std::memcpy(&raw, values->data() + i * 8, 8);
        if (kind == ValueKind::Int64) {
          v = raw;
        } else if (kind == ValueKind::Time) {
          v = Time(std::chrono::nanoseconds(raw));
        } else {
          v = std::bit_cast<double>(raw);
        }
        break;
      }
    }
    if (!valid) continue;  // resize left the row null
    if (auto r = column.set(base + i, v); !r) return bad(r.error().text());
  }
  return {};
}

// A footer block after its signed fields were found to be non-negative. The offset counts from the
// start of the file, and metaLength includes the length prefix before the message.
struct BlockSpan {
  uint64_t offset;
  uint64_t metaLength;
  uint64_t bodyLength;
};

// Relies on unmarshalArrow having checked that the block lies inside the file and that metaLength
// is at least 8, which makes the two reads of the prefix safe to do first.
common::Result<void> readBatch(std::string_view file, const BlockSpan& block, Frame& frame) {
  const size_t at = static_cast<size_t>(block.offset);
  size_t prefix = 4;
  int32_t length = readInt32(file, at);
  if (length == -1) {  // continuation marker, then the length
    prefix = 8;
    length = readInt32(file, at + 4);
  }
  // The message may be shorter than its block because of padding: a block of 144 bytes with an
  // 8-byte prefix allows a length of up to 136. As prefix is at most 8, the subtraction cannot
  // wrap.
  if (length <= 0 || static_cast<uint64_t>(length) > block.metaLength - prefix) {
    return bad("record batch message length does not fit its block");
  }
  const AlignedBuffer meta(file.substr(at + prefix, static_cast<size_t>(length)));
  flatbuffers::Verifier verifier(meta.data(), meta.size());
  if (!verifier.VerifyBuffer<fb::Message>(nullptr)) return bad("record batch message is malformed");
  const auto* message = flatbuffers::GetRoot<fb::Message>(meta.data());
  const auto* batch = message->header_as_RecordBatch();
  // Null also when the message has another header type, such as a schema.
  if (batch == nullptr) return bad("message is not a record batch");
  if (batch->compression() != nullptr) return bad("compressed record batches are not supported");
  if (batch->length() < 0) return bad("record batch has a negative length");

  size_t wantBuffers = 0;
  for (const Field& f : frame.fields) wantBuffers += buffersPerColumn(f.type());
  const auto* nodes = batch->nodes();
  const auto* buffers = batch->buffers();
  // Matching counts are what allow the loop at the end to index nodes by field and Body::take to
  // go without a check. A missing vector counts as empty.
  if ((nodes == nullptr ? 0 : nodes->size()) != frame.fields.size()) {
    return bad("record batch has another number of columns than the schema");
  }
  if ((buffers == nullptr ? 0 : buffers->size()) != wantBuffers) {
    return bad("record batch has another number of buffers than its columns need");
  }
  // Without fields there is nowhere to store rows, so the batch's row count is ignored.
  if (frame.fields.empty()) return {};
  const auto rows = static_cast<uint64_t>(batch->length());
  // Even a boolean takes one bit per row, so a body of 16 bytes can hold at most 128 rows.
  if (rows > block.bodyLength * 8) return bad("record batch length exceeds its body");

  Body body{file.substr(static_cast<size_t>(block.offset + block.metaLength), static_cast<size_t>(block.bodyLength)),
            buffers};
  // Buffers may not share bytes: that would let a small input decode into a huge frame.
  uint64_t claimed = 0;
  for (size_t i = 0; i < buffers->size(); ++i) {
    const int64_t length = structAt(*buffers, i).length();
    if (length < 0) return bad("buffer has a negative length");
    // Capping each length at one more than the body keeps the sum from overflowing, while a single
    // oversized buffer is still enough to fail the test below: with a body of 64 bytes, a huge
    // length counts as 65.
    claimed += std::min<uint64_t>(static_cast<uint64_t>(length), block.bodyLength + 1);
  }
  if (claimed > block.bodyLength) return bad("record batch buffers overlap or exceed its body");

  for (size_t i = 0; i < frame.fields.size(); ++i) {
    auto r = appendColumn(frame.fields[i].values, structAt(*nodes, i), static_cast<size_t>(rows), body);
    if (!r) return r;
  }
  return {};
}

}  // namespace

// The checks run from the outside in: sizes and magic, footer position, footer contents, then each
// block. Every step relies on the bounds set by the one before.
common::Result<Frame> unmarshalArrow(std::string_view data) {
  // The file ends with the footer, its 4-byte length and the magic, so the footer can be found
  // only by reading backwards.
  const size_t trailer = 4 + detail::kMagic.size();
  if (data.size() < detail::kMagicPadded.size() + trailer) return bad("file too small");
  if (data.substr(0, detail::kMagic.size()) != detail::kMagic ||
      data.substr(data.size() - detail::kMagic.size()) != detail::kMagic) {
    return bad("not an Arrow file");
  }
  const int32_t footerLength = readInt32(data, data.size() - trailer);
  // What is left for the footer once the leading magic and the trailer are taken off. The size
  // check above keeps this from wrapping.
  const size_t room = data.size() - trailer - detail::kMagicPadded.size();
  if (footerLength <= 0 || static_cast<size_t>(footerLength) > room) return bad("footer length out of range");
  const size_t footerStart = data.size() - trailer - static_cast<size_t>(footerLength);

  const AlignedBuffer footerBytes(data.substr(footerStart, static_cast<size_t>(footerLength)));
  flatbuffers::Verifier verifier(footerBytes.data(), footerBytes.size());
  if (!fb::VerifyFooterBuffer(verifier)) return bad("footer is malformed");
  const fb::Footer* footer = fb::GetFooter(footerBytes.data());
  if (footer->schema() == nullptr) return bad("footer has no schema");

  auto frame = frameFromSchema(*footer->schema());
  if (!frame) return frame;

  if (const auto* blocks = footer->record_batches()) {
    uint64_t end = detail::kMagicPadded.size();  // batches follow one another without overlap
    for (size_t i = 0; i < blocks->size(); ++i) {
      const fb::Block b = structAt(*blocks, i);
      // Signs are checked before the values become unsigned in BlockSpan. The minimum of 8 leaves
      // room for the continuation marker and the length that readBatch reads.
      if (b.offset() < 0 || b.meta_data_length() < 8 || b.body_length() < 0 || b.offset() % 8 != 0 ||
          b.meta_data_length() % 8 != 0 || b.body_length() % 8 != 0) {
        return bad("record batch block is not 8-byte aligned");
      }
      const BlockSpan span{static_cast<uint64_t>(b.offset()), static_cast<uint64_t>(b.meta_data_length()),
                           static_cast<uint64_t>(b.body_length())};
      // Each part is compared with the space left after the parts before it, so no sum can
      // overflow and no subtraction can wrap. Nothing may reach past footerStart. Gaps between
      // blocks are allowed.
      if (span.offset < end || span.offset > footerStart || span.metaLength > footerStart - span.offset ||
          span.bodyLength > footerStart - span.offset - span.metaLength) {
        return bad("record batch block lies outside the file or overlaps another");
      }
      // The next block may start here at the earliest, so the same bytes cannot be decoded twice
      // by listing a block again.
      end = span.offset + span.metaLength + span.bodyLength;
      if (auto r = readBatch(data, span, *frame); !r) return std::unexpected(r.error());
    }
  }
  return frame;
}

}  // namespace sdk
