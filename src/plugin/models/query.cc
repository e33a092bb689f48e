/*
 * Turns a query's JSON into a QueryModel by handing the shared decoder a table that ties keys to
 * members.
 */
#include "plugin/models/query.h"

#include "common/json_reader.h"

namespace plugin {
namespace {

using common::jsonField;

// A member without a row here, such as MacroData, keeps its default after decoding.
constexpr common::JsonField<QueryModel> kFields[] = {
    jsonField<&QueryModel::DatasourceId>("datasourceId"),
    jsonField<&QueryModel::IntervalMs>("intervalMs"),
    jsonField<&QueryModel::QueryText>("queryText"),
    jsonField<&QueryModel::RefId>("refId"),
    jsonField<&QueryModel::Format>("resultFormat"),
    jsonField<&QueryModel::LogBodyColumn>("logBodyColumn"),
    jsonField<&QueryModel::LogLevelColumn>("logLevelColumn"),
};

}  // namespace

common::Result<QueryModel> ParseQueryModel(std::string_view json) {
  QueryModel model;
  // On failure the local model is dropped, so callers get the decoder's error and no half-filled
  // query.
  if (auto ok = common::decodeJsonObject(json, kFields, model); !ok) return std::unexpected(std::move(ok.error()));
  return model;
}

}  // namespace plugin
