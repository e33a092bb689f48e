// A results body all the way to what Grafana receives: body -> record -> table -> frame -> Arrow,
// and long-to-wide for a long frame. Properties on the way:
// - the body parsed in parts (split threshold 0, as the parse tests lower it) gives the same
//   record, or the same error, as the body parsed whole;
// - the frame filled as ToDataFrames fills it equals the one converted cell by cell, or both fail with
//   the same text for the same first cell;
// - the frame filled part by part (split threshold 0, parts of a few hundred bytes) is taken only
//   where the table's way gives that same frame, and otherwise leaves the body as it came;
// - Arrow encode -> decode gives the frame back, for the wide frame and the log lines too;
// - the log lines keep every row, and each row's labels are one JSON object.

#include <cstdint>
#include <string>
#include <variant>

#include "common/json_reader.h"
#include "fuzz/fuzz_check.h"
#include "support/optional_text.h"
#include "plugin/models/cell_value.h"
#include "plugin/models/column_converters.h"
#include "plugin/models/internal/frame_in_parts.h"
#include "plugin/models/log_lines.h"
#include "plugin/models/result.h"
#include "plugin/models/table.h"
#include "sdk/frames/arrow.h"
#include "sdk/frames/time_series.h"
#include "sdk/log/logger.h"

namespace {

// Everything decoded from a body, or its error, as one text to compare.
std::string outcome(const common::Result<plugin::ResultResponse>& r) {
  if (!r) return "error: " + r.error().text();
  std::string out = "offset " + std::to_string(r->Offset) + " total " + test::optionalText(r->TotalCount) +
                    " pagesize " + std::to_string(r->Pagesize) + "\n";
  if (!r->Result) return out + "no result";
  for (const plugin::ResultColumnMeta& m : r->Result->Meta) {
    out += m.Name + ":" + m.Type + ":" + m.DomainType + ":" + m.DomainDescription + ":" +
           (m.DomainIsArray ? "array" : "") + ":" + m.DomainInternalType + ":" + m.DomainInternalSubType + " ";
  }
  out += "\nrows " + test::optionalText(r->Result->Rows) + " before limit " + test::optionalText(r->Result->RowsBeforeLimitAtLeast) +
         " stats " + test::optionalText(r->Result->Statistics.Elapsed) + " " + test::optionalText(r->Result->Statistics.RowsRead) + " " +
         test::optionalText(r->Result->Statistics.BytesRead) + "\n";
  for (const plugin::Row& row : r->Result->Data) {
    out += '[';
    for (const plugin::CellValue cell : row) {
      plugin::appendCellJson(out, cell);
      out += ',';
    }
    out += "]\n";
  }
  return out;
}

// The frame built through the converters one cell after the other, the plain way.
common::Result<sdk::Frame> frameCellByCell(const plugin::Table& t) {
  auto converter = plugin::converterFrameForTable(t.Columns, t.Rows.size(), "q");
  if (!converter) return std::unexpected(std::move(converter.error()));
  for (size_t j = 0; j < t.Rows.size(); ++j) {
    size_t k = 0;
    for (const plugin::CellValue cell : t.Rows[j]) {
      if (auto r = converter->set(k++, j, cell); !r) return std::unexpected(std::move(r.error()));
    }
  }
  return std::move(*converter).takeFrame();
}

void checkArrowRoundTrip(const sdk::Frame& frame) {
  auto bytes = sdk::marshalArrow(frame);
  ZK_FUZZ_CHECK(bytes.has_value(), "a frame of equal fields encodes");
  auto back = sdk::unmarshalArrow(*bytes);
  ZK_FUZZ_CHECK(back.has_value(), "an encoded frame decodes");
  ZK_FUZZ_CHECK(*back == frame, "decode(encode(frame)) == frame");
}

const sdk::Logger& quiet() {
  static const sdk::Logger log([](std::string_view) {});
  return log;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(fuzzText(data, size));
  auto whole = plugin::detail::TableFromJSON(std::string(body), SIZE_MAX);
  const auto split = plugin::detail::TableFromJSON(std::string(body), 0);
  ZK_FUZZ_CHECK(outcome(whole) == outcome(split), "split and whole parse give the same record");
  std::string partsBody = body;
  const auto inParts = plugin::internal::frameInParts(partsBody, "q", quiet(), 0, 256);
  const bool taken = !std::holds_alternative<plugin::internal::NotTaken>(inParts);
  ZK_FUZZ_CHECK(taken || partsBody == body, "a body the parts do not take is given back as it came");
  ZK_FUZZ_CHECK(!taken || std::holds_alternative<sdk::Frame>(inParts), "nothing fails once the parts are taken");
  if (!whole) {
    ZK_FUZZ_CHECK(!taken, "no frame in parts where the table's way fails");
    return 0;
  }

  auto tables = plugin::TableFromResults(*whole, quiet());
  if (!tables) {
    ZK_FUZZ_CHECK(!taken, "no frame in parts where the table's way fails");
    return 0;
  }
  auto frames = plugin::ToDataFrames(*tables, "q");
  const auto plain = frameCellByCell(tables->Tables.front());
  ZK_FUZZ_CHECK(frames.has_value() == plain.has_value(), "the fill and the converters both succeed or both fail");
  if (!frames) {
    ZK_FUZZ_CHECK(frames.error().text() == plain.error().text(), "the same first bad cell");
    ZK_FUZZ_CHECK(!taken, "no frame in parts where the table's way fails");
    return 0;
  }
  ZK_FUZZ_CHECK(frames->size() == 1 && frames->front().fields == plain->fields, "the fill and the converters agree");
  ZK_FUZZ_CHECK(!taken || std::get<sdk::Frame>(inParts) == frames->front(), "the frame in parts is the table's frame");

  const sdk::Frame& frame = frames->front();
  checkArrowRoundTrip(frame);
  if (sdk::timeSeriesSchema(frame).type == sdk::TimeSeriesType::Long) {
    if (auto wide = sdk::longToWide(frame)) checkArrowRoundTrip(*wide);
  }
  if (auto lines = plugin::LogLinesFromTable(frame, {}, "q"); lines && lines->meta && !lines->meta->type.empty()) {
    ZK_FUZZ_CHECK(lines->rows() == frame.rows(), "log lines keep every row");
    const sdk::Column& labels = lines->fields.back().values;
    simdjson::dom::parser parser;
    for (size_t r = 0; r < labels.size(); ++r) {
      auto parsed = common::parseJson(parser, labels.text(r));
      ZK_FUZZ_CHECK(parsed.has_value() && parsed->is_object(), "a row's labels are one JSON object");
    }
    checkArrowRoundTrip(*lines);
  }
  return 0;
}
