/*
 * Attaches the configured data links to frame fields by name. The constructor turns each setting
 * into a rule holding its finished link JSON and, for regex settings, a compiled pattern; apply
 * then only matches names and joins the stored JSON.
 */
#include "plugin/models/data_links.h"

#include "common/json_writer.h"
#include "plugin/models/table.h"

namespace plugin {
namespace {

// The query an internal link opens: this plugin's query model, with the text also under the
// keys other data sources' query models commonly read it from.
std::string linkJson(const DataLinkSetting& s) {
  common::JsonWriter w;
  w.beginObject();
  w.key("title");
  w.string(s.Title);
  w.key("url");
  // An internal link leaves the url empty, since its target is the data source uid and query
  // below.
  w.string(s.DatasourceUid.empty() ? s.Url : "");
  if (!s.DatasourceUid.empty()) {
    w.key("internal");
    w.beginObject();
    w.key("datasourceUid");
    w.string(s.DatasourceUid);
    w.key("datasourceName");
    w.string(s.DatasourceName);
    w.key("query");
    w.beginObject();
    w.key("queryText");
    w.string(s.Query);
    w.key("resultFormat");
    w.string("logs");
    w.key("expr");
    w.string(s.Query);
    w.key("query");
    w.string(s.Query);
    w.endObject();
    w.endObject();
  }
  w.endObject();
  return w.take();
}

}  // namespace

DataLinks::DataLinks(const std::vector<DataLinkSetting>& settings) {
  for (const DataLinkSetting& s : settings) {
    Rule rule{s.Field, nullptr, linkJson(s)};
    if (s.Regex) {
      re2::RE2::Options options;
      options.set_log_errors(false);
      auto pattern = std::make_shared<const re2::RE2>(s.Field, options);
      // A setting whose pattern does not compile gives no rule; the others still apply.
      if (!pattern->ok()) continue;
      rule.pattern = std::move(pattern);
    }
    rules_.push_back(std::move(rule));
  }
}

bool DataLinks::ruleMatches(const Rule& rule, std::string_view name) const {
  if (!rule.pattern) return name == rule.field;
  // The pattern must cover the whole name: "id" does not match "trace_id", but ".*id" does.
  return re2::RE2::FullMatch(re2::StringPiece(name.data(), name.size()), *rule.pattern);
}

bool DataLinks::matches(std::string_view name) const {
  for (const Rule& r : rules_) {
    if (ruleMatches(r, name)) return true;
  }
  return false;
}

void DataLinks::apply(sdk::Frame& frame) const {
  if (rules_.empty()) return;
  for (sdk::Field& field : frame.fields) {
    const std::string source = columnNameFromTitle(field.name);
    std::string links;
    for (const Rule& r : rules_) {
      // A rule may name either the displayed title or the column name derived from it. Matching
      // rules add up in settings order, so two of them give [a,b].
      if (!ruleMatches(r, field.name) && !ruleMatches(r, source)) continue;
      links += links.empty() ? "[" : ",";
      links += r.json;
    }
    if (links.empty()) continue;
    links += ']';
    if (!field.config) field.config = "{\"links\":" + links + "}";
  }
}

}  // namespace plugin
