// Data queries: the queries of a request run side by side; each is decoded, its time range
// widened, its macros expanded, and then run (results body from the client, table, frames) and
// shaped (table, wide time series or log lines), with the settings' data links on its fields.
// Failures stay with their query.
#include <limits>
#include <new>

#include <re2/re2.h>

#include "common/memory/memory_budget.h"
#include "plugin/datasource.h"
#include "plugin/models/time_widening.h"
#include "plugin/models/column_converters.h"
#include "plugin/models/log_lines.h"
#include "plugin/models/macro.h"
#include "plugin/redact.h"
#include "plugin/side_by_side.h"
#include "sdk/frames/time_series.h"

namespace plugin {
namespace {

constexpr std::string_view kNotTimeSeriesNotice =
    "Time series queries must retrieve at least one datetime field named time and one numeric field. "
    "Returning table format instead.";

constexpr std::string_view kCachedNotice = "Served from the data source's result cache";

std::string_view cacheOutcomeName(CacheOutcome outcome) {
  switch (outcome) {
    case CacheOutcome::Hit: return "hit";
    case CacheOutcome::Miss: return "miss";
    case CacheOutcome::Joined: return "joined";
  }
  return "miss";
}

// The service's error record as error texts carry it: from the first "{" to the last "}" of
// that line.
const re2::RE2& bracedRecordPattern() {
  static const re2::RE2 pattern(R"(\{(.*)})");
  return pattern;
}

// The formats a query is shaped into; any other is answered with its error and never cached.
bool shapedFormat(std::string_view format) {
  return format == "table" || format == "time_series" || format == "logs";
}

std::chrono::nanoseconds millisToNanos(int64_t ms) {
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1'000'000;
  if (ms > kLimit) return std::chrono::nanoseconds::max();
  if (ms < -kLimit) return std::chrono::nanoseconds::min();
  return std::chrono::milliseconds(ms);
}

}  // namespace

common::Result<void> prepareQueryErrorPattern() {
  if (!bracedRecordPattern().ok()) return common::fail("bad error record pattern: " + bracedRecordPattern().error());
  return {};
}

common::Error mapQueryError(const common::Error& clientError) {
  common::Error current = clientError;
  if (current.text().find("no data") != std::string::npos) {
    current = common::Error("your KQL query returned an empty result set");
  }
  const std::string& text = current.text();
  re2::StringPiece match;
  if (bracedRecordPattern().Match(text, 0, text.size(), re2::RE2::UNANCHORED, &match, 1)) {
    return common::Error(std::string(match));
  }
  auto contains = [&](std::string_view phrase) { return text.find(phrase) != std::string::npos; };
  if (contains("i/o timeout") || contains("no route to host") || contains("malformed error response")) {
    return common::Error("storage data access service unavailable");
  }
  if (contains("Timeout exceeded while awaiting headers") || contains("timeout awaiting response headers")) {
    return common::Error("kelvora suite database unavailable");
  }
  return current;
}

common::Result<sdk::QueryDataResponse> SampleDatasource::QueryData(sdk::QueryDataRequest request) const {
  if (log().enabled(sdk::LogLevel::Debug)) {
    log().debug("QueryData called", {{"request", redactedRequestJson(request)}});
  }
  // Each query fills its own slot, so the side-by-side runs share nothing; the map is built
  // after, in request order (a repeated refId keeps its last query's answer, as before).
  std::vector<sdk::DataResponse> answers(request.queries.size());
  runSideBySide(request.queries.size(), kMaxQueriesAtOnce, [&](size_t i) {
    const sdk::DataQuery& q = request.queries[i];
    // A cancelled call is answered as such by the host layer; the queries left are not started.
    if (request.cancel.stop_requested()) {
      answers[i].error = std::string(sdk::kCanceledText);
      return;
    }
    // One query's result too large for memory fails that query; whatever it had built is
    // released by then, and the others go on.
    try {
      answers[i] = query(q, request.cancel);
    } catch (const common::memory::BudgetExceeded&) {
      answers[i] = sdk::DataResponse{};
      answers[i].error = common::memory::budgetExceededText(common::memory::processBudget().limit());
      log().warn("query passed the memory budget", {{"refId", q.refId}});
    } catch (const std::bad_alloc&) {
      answers[i] = sdk::DataResponse{};
      answers[i].error = std::string(kOutOfMemoryText);
      log().error("query ran out of memory", {{"refId", q.refId}});
    }
  });
  sdk::QueryDataResponse response;
  for (size_t i = 0; i < answers.size(); ++i) response.responses[request.queries[i].refId] = std::move(answers[i]);
  // Errors and notices may quote the service (its error record, values of its results).
  for (auto& [refId, r] : response.responses) {
    if (!r.error.empty()) r.error = userText(r.error);
    for (sdk::Frame& frame : r.frames) {
      if (!frame.meta) continue;
      for (sdk::Notice& notice : frame.meta->notices) notice.text = userText(notice.text);
    }
  }
  return response;
}

sdk::DataResponse SampleDatasource::query(const sdk::DataQuery& dataQuery, const std::stop_token& cancel) const {
  sdk::DataResponse response;
  auto model = ParseQueryModel(dataQuery.json);
  if (!model) {
    response.error = "malformed request query: " + model.error().text();
    return response;
  }

  const common::TimeRange range{common::instantFromUnixMillis(dataQuery.timeRange.fromEpochMS),
                                common::instantFromUnixMillis(dataQuery.timeRange.toEpochMS)};
  const CacheSettings cache = newCacheSettings(*settings, range, millisToNanos(dataQuery.intervalMS), *model);
  model->MacroData = MacroData{cache.TimeRange, dataQuery.intervalMS};

  auto expanded = Interpolate(model->MacroData, model->QueryText, log());
  if (!expanded) {
    response.error = expanded.error().text();
    return response;
  }
  model->QueryText = std::move(*expanded);
  log().debug("Interpolated query", {{"request", model->QueryText}});

  auto [result, executionError] = cachedQuery(*model, cancel);
  for (sdk::Frame& frame : result.frames) links.apply(frame);
  if (!executionError) return std::move(result);

  sdk::Frame executed;
  executed.refId = dataQuery.refId;
  executed.meta = sdk::FrameMeta{};
  executed.meta->executedQueryString = model->QueryText;
  result.frames.push_back(std::move(executed));
  result.error = executionError->text();
  return std::move(result);
}

std::pair<sdk::DataResponse, std::optional<common::Error>> SampleDatasource::cachedQuery(
    const QueryModel& model, const std::stop_token& cancel) const {
  if (!cache || model.QueryText.empty() || !shapedFormat(model.Format)) return modelQuery(model, cancel);
  // Within one instance the format and the expanded text decide the answer; the instance itself
  // (its id and settings) is implied, as each instance has a cache of its own.
  // Log lines also depend on the columns chosen for their body and level (length-prefixed, so no
  // choice of names can meet another's key).
  const std::string format =
      model.Format != "logs" ? model.Format
                             : "logs:" + std::to_string(model.LogBodyColumn.size()) + ":" + model.LogBodyColumn +
                                   std::to_string(model.LogLevelColumn.size()) + ":" + model.LogLevelColumn;
  const std::string key = cacheKey(format, model.QueryText);
  const ResultCache::Answer answer = cache->get(key, cancel, [&](const std::stop_token& run) {
    auto [response, error] = modelQuery(model, run);
    return QueryRun{std::move(response), std::move(error)};
  });
  const std::string outcome(cacheOutcomeName(answer.outcome));
  log().debug("result cache", {{"outcome", outcome}, {"key", cacheKeyDigest(key)}});
  static auto& lookups = sdk::metrics::counter("grafana_plugin_result_cache_lookups_total",
                                               "Cached queries by what the cache did: hit, miss or joined.",
                                               {"outcome"});
  lookups.with({outcome}).add();
  std::pair<sdk::DataResponse, std::optional<common::Error>> out{answer.run->response, answer.run->error};
  if (answer.outcome == CacheOutcome::Hit) {
    for (sdk::Frame& frame : out.first.frames) {
      sdk::appendNotices(frame, {{sdk::NoticeSeverity::Info, std::string(kCachedNotice)}});
    }
  }
  return out;
}

std::pair<sdk::DataResponse, std::optional<common::Error>> SampleDatasource::modelQuery(
    const QueryModel& model, const std::stop_token& cancel) const {
  sdk::DataResponse response;
  if (model.QueryText.empty()) {
    log().debug("Query has no QueryText");
    return {std::move(response), std::nullopt};
  }

  // One query's answer, top to bottom: the service's results body, its table, the table's frames
  // (the outer failure the body's or the table's, the inner one the frames').
  auto body = client.FetchQueryResults(*settings, model.QueryText, cancel);
  // The body counts against the memory budget until its frames are built (the allocator charges
  // those as they grow).
  common::memory::BudgetLease bodyCharge(common::memory::processBudget());
  if (body && !bodyCharge.growTo(body->size()))
    return {std::move(response), common::Error(common::memory::budgetExceededText(common::memory::processBudget().limit()))};
  std::vector<std::string> sourceNames;
  auto framed = body ? FramesFromBody(std::move(*body), model.QueryText, log(), &sourceNames)
                     : std::unexpected(std::move(body.error()));
  bodyCharge.release();
  static auto& remoteQueries = sdk::metrics::counter("grafana_plugin_remote_queries_total",
                                                     "Queries run on the query service, by outcome.", {"outcome"});
  remoteQueries.with({framed ? "success" : cancel.stop_requested() ? "cancelled" : "error"}).add();
  if (!framed) {
    log().debug("error building KQL request", {{"error", framed.error()}});
    return {std::move(response), mapQueryError(framed.error())};
  }
  auto& frames = *framed;

  if (model.Format == "table" || model.Format == "logs") {
    if (!frames) {
      log().debug("error converting response to data frames", {{"error", frames.error()}});
      return {std::move(response), common::wrap("error converting response to data frames", frames.error())};
    }
    if (model.Format == "table") {
      response.frames = std::move(*frames);
      return {std::move(response), std::nullopt};
    }
    // Columns a data link goes on stay fields of their own beside the labels.
    std::function<bool(std::string_view)> linked;
    if (!links.empty()) linked = [this](std::string_view column) { return links.matches(column); };
    for (sdk::Frame& frame : *frames) {
      auto lines = LogLinesFromTable(std::move(frame), {model.LogBodyColumn, model.LogLevelColumn}, model.QueryText,
                                     sourceNames, linked);
      if (!lines) return {sdk::DataResponse{}, common::wrap("error converting response to log lines", lines.error())};
      response.frames.push_back(std::move(*lines));
    }
    return {std::move(response), std::nullopt};
  }

  if (model.Format == "time_series") {
    if (!frames) return {std::move(response), std::move(frames.error())};
    for (sdk::Frame& frame : *frames) {
      switch (sdk::timeSeriesSchema(frame).type) {
        case sdk::TimeSeriesType::Not:
          sdk::appendNotices(frame, {{sdk::NoticeSeverity::Warning, std::string(kNotTimeSeriesNotice)}});
          response.frames.push_back(std::move(frame));
          break;
        case sdk::TimeSeriesType::Long: {
          auto wide = sdk::longToWide(frame, {.maxCells = static_cast<size_t>(settings->WideFrameCellLimit)});
          if (wide) {
            response.frames.push_back(std::move(*wide));
          } else if (wide.error().text().starts_with(sdk::kWideFrameTooLarge)) {
            sdk::appendNotices(frame, {{sdk::NoticeSeverity::Warning,
                                        wide.error().text() + ": returning table format instead"}});
            response.frames.push_back(std::move(frame));
          } else {
            sdk::appendNotices(frame, {{sdk::NoticeSeverity::Warning,
                                        "detected long formatted time series but failed to convert from long frame: " +
                                            wide.error().text() + ". Returning table format instead."}});
            response.frames.push_back(std::move(frame));
          }
          break;
        }
        case sdk::TimeSeriesType::Wide:
          response.frames.push_back(std::move(frame));
          break;
      }
    }
    return {std::move(response), std::nullopt};
  }

  response.error = "unsupported query type: '" + model.Format + "'";
  return {std::move(response), std::nullopt};
}

}  // namespace plugin
