/*
 * Checks and edits whole frames, and turns their metadata and labels into JSON text. Renaming
 * compares the counts before it touches a field, so a failed call leaves the frame as it was. Both
 * JSON functions fill a local writer and return its text, so calls share no state. The order of
 * the statements is the order of the keys in the output.
 */
#include "sdk/frames/frame.h"

#include "common/json_writer.h"

namespace sdk {
namespace {

std::string_view severityName(NoticeSeverity s) {
  switch (s) {
    case NoticeSeverity::Info: return "info";
    case NoticeSeverity::Warning: return "warning";
    case NoticeSeverity::Error: return "error";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "info";
}

}  // namespace

common::Result<size_t> rowLen(const Frame& frame) {
  const size_t rows = frame.rows();
  // Field 0 sets the length, so the comparison starts at 1; without fields the loop is skipped and
  // the result is 0. Lengths 3, 3, 2 fail naming field 2.
  for (size_t i = 1; i < frame.fields.size(); ++i) {
    if (frame.fields[i].size() != rows) {
      return common::fail("frame has different field lengths, field 0 is len " + std::to_string(rows) +
                          " but field " + std::to_string(i) + " is len " + std::to_string(frame.fields[i].size()));
    }
  }
  return rows;
}

common::Result<void> SetFieldNames(Frame& frame, std::vector<std::string> names) {
  if (names.size() != frame.fields.size()) {
    return common::fail("can not set field names, number of names " + std::to_string(names.size()) +
                        " does not match frame field length " + std::to_string(frame.fields.size()));
  }
  for (size_t i = 0; i < names.size(); ++i) frame.fields[i].name = std::move(names[i]);
  return {};
}

void appendNotices(Frame& frame, std::vector<Notice> notices) {
  // Only when absent: emplacing over existing metadata would discard its type, stats and earlier
  // notices.
  if (!frame.meta) frame.meta.emplace();
  auto& list = frame.meta->notices;
  list.insert(list.end(), std::make_move_iterator(notices.begin()), std::make_move_iterator(notices.end()));
}

std::string frameMetaJson(const FrameMeta& meta) {
  common::JsonWriter w;
  w.beginObject();
  if (!meta.type.empty()) {
    w.key("type");
    w.string(meta.type);
  }
  w.key("typeVersion");
  w.beginArray();
  w.integer(meta.typeVersion[0]);
  w.integer(meta.typeVersion[1]);
  w.endArray();
  if (meta.custom) {
    w.key("custom");
    // Already JSON text, so it must be valid by itself; malformed text here spoils the whole
    // object.
    w.raw(*meta.custom);
  }
  if (!meta.stats.empty()) {
    // A stat is a field config with its value: the config's keys first, in their order.
    w.key("stats");
    w.beginArray();
    for (const QueryStat& stat : meta.stats) {
      w.beginObject();
      if (!stat.displayName.empty()) {
        w.key("displayName");
        w.string(stat.displayName);
      }
      if (!stat.unit.empty()) {
        w.key("unit");
        w.string(stat.unit);
      }
      w.key("value");
      w.number(stat.value);
      w.endObject();
    }
    w.endArray();
  }
  if (!meta.notices.empty()) {
    w.key("notices");
    w.beginArray();
    for (const Notice& n : meta.notices) {
      w.beginObject();
      w.key("severity");
      w.string(severityName(n.severity));
      w.key("text");
      w.string(n.text);
      if (!n.link.empty()) {
        w.key("link");
        w.string(n.link);
      }
      // Written as the enumerator's number, unlike severity: Data gives "inspect":3, so
      // renumbering InspectType changes the output.
      if (n.inspect != InspectType::None) {
        w.key("inspect");
        w.integer(static_cast<int64_t>(n.inspect));
      }
      w.endObject();
    }
    w.endArray();
  }
  if (!meta.preferredVisualisationType.empty()) {
    w.key("preferredVisualisationType");
    w.string(meta.preferredVisualisationType);
  }
  if (!meta.executedQueryString.empty()) {
    w.key("executedQueryString");
    w.string(meta.executedQueryString);
  }
  w.endObject();
  return w.take();
}

std::string labelsJson(const Labels& labels) {
  common::JsonWriter w;
  w.beginObject();
  // The map iterates in key order, so equal labels give equal text.
  for (const auto& [name, value] : labels) {
    w.key(name);
    w.string(value);
  }
  w.endObject();
  return w.take();
}

}  // namespace sdk
