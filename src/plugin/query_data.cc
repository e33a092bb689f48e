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
#include "sdk/frames/time_series.h"
#include "sdk/trace/span.h"

namespace plugin {
namespace {

// At most this many queries of one request run at once, as the Go SDK's concurrent helper; each
// beyond the first on a helper of the process's pool while one is free, else on the call's thread.
constexpr size_t kMaxQueriesAtOnce = 10;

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
  // Greedy, and "." does not match a newline, so nested records stay whole: in failed
  // {"a":{"b":1}} here the match is {"a":{"b":1}}. Compiled once, on first use.
  static const re2::RE2 pattern(R"(\{(.*)})");
  return pattern;
}

// Grafana's names for the two sides a failure can be on.
std::string_view sourceName(common::Side side) { return side == common::Side::Remote ? "downstream" : "plugin"; }

// The query's own faults: what it asked for cannot be run as written.
constexpr common::Blame kBadQuery{common::Side::Own, 400};
// A results body the service sent that does not make a table or frames.
constexpr common::Blame kUnreadableResults{common::Side::Remote, 502};

void setBlame(sdk::DataResponse& response, common::Blame blame) {
  response.status = blame.status;
  response.errorSource = std::string(sourceName(blame.side));
}

// The formats a query is shaped into; any other is answered with its error and never cached.
bool shapedFormat(std::string_view format) {
  return format == "table" || format == "time_series" || format == "logs";
}

// Clamps instead of overflowing, because the conversion to nanoseconds multiplies by 1,000,000.
// The limit is 9,223,372,036,854 ms, about 292 years; anything beyond it gives the largest or
// smallest duration.
std::chrono::nanoseconds millisToNanos(int64_t ms) {
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1'000'000;
  if (ms > kLimit) return std::chrono::nanoseconds::max();
  if (ms < -kLimit) return std::chrono::nanoseconds::min();
  return std::chrono::milliseconds(ms);
}

}  // namespace

// Calling this builds the static pattern, so a caller that runs it first gets a bad pattern as an
// error before mapQueryError depends on it.
common::Result<void> prepareQueryErrorPattern() {
  if (!bracedRecordPattern().ok()) return common::fail("bad error record pattern: " + bracedRecordPattern().error());
  return {};
}

// The first rule that fits wins: "no data", then a braced record, then the phrases for an
// unreachable service. An error that fits none comes back as it was.
common::Error mapQueryError(const common::Error& clientError) {
  common::Error current = clientError;
  // Replaces the whole text, so a record quoted beside "no data" is dropped. The new text has no
  // braces and none of the phrases below, and so reaches the final return unchanged.
  if (current.text().find("no data") != std::string::npos) {
    current = common::Error("your KQL query returned an empty result set");
  }
  const std::string& text = current.text();
  re2::StringPiece match;
  // Submatch 0 is the whole match, braces included; the pattern's own group is not asked for. A
  // record outranks the phrases: i/o timeout {"code":1} gives {"code":1}.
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
  // The queries run on other threads: each names the call's span as its parent.
  const sdk::trace::Span* call = sdk::trace::currentSpan();
  workers->forkJoin(request.queries.size(), kMaxQueriesAtOnce, [&](size_t i) {
    const sdk::DataQuery& q = request.queries[i];
    sdk::trace::Span span = call ? call->child("query") : sdk::trace::Span{};
    sdk::trace::Scope inside(span);
    span.set("grafana.query.ref_id", userText(q.refId));
    // A cancelled call is answered as such by the host layer; the queries left are not started.
    if (request.cancel.stop_requested()) {
      answers[i].error = std::string(sdk::kCanceledText);
      setBlame(answers[i], {common::Side::Own, 500});  // never seen: the call is answered as cancelled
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
      setBlame(answers[i], {common::Side::Own, 500});
      log().error("query ran out of memory", {{"refId", q.refId}});
    }
    // A failure nobody claimed is the plugin's own.
    if (!answers[i].error.empty() && answers[i].status == 0) setBlame(answers[i], {common::Side::Own, 500});
    if (!answers[i].error.empty()) {
      span.set("grafana.status", static_cast<int64_t>(answers[i].status));
      span.set("grafana.error_source", answers[i].errorSource);
      span.fail(answers[i].errorSource + " failure, status " + std::to_string(answers[i].status));
    }
  });
  sdk::QueryDataResponse response;
  for (size_t i = 0; i < answers.size(); ++i) response.responses[request.queries[i].refId] = std::move(answers[i]);
  // Errors and notices may quote the service (its error record, values of its results).
  for (auto& [refId, r] : response.responses) {
    if (!r.error.empty()) {
      r.error = userText(r.error);
      if (log().enabled(sdk::LogLevel::Debug))
        log().debug("query failed",
                    {{"refId", refId}, {"status", std::to_string(r.status)}, {"errorSource", r.errorSource}});
    }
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
    setBlame(response, kBadQuery);
    return response;
  }

  const common::TimeRange range{common::instantFromUnixMillis(dataQuery.timeRange.fromEpochMS),
                                common::instantFromUnixMillis(dataQuery.timeRange.toEpochMS)};
  const CacheSettings cache = newCacheSettings(*settings, range, millisToNanos(dataQuery.intervalMS), *model);
  model->MacroData = MacroData{cache.TimeRange, dataQuery.intervalMS};

  auto expanded = Interpolate(model->MacroData, model->QueryText, log());
  if (!expanded) {
    response.error = expanded.error().text();
    setBlame(response, kBadQuery);
    return response;
  }
  model->QueryText = std::move(*expanded);
  log().debug("Interpolated query", {{"request", model->QueryText}});

  QueryRun run = cachedQuery(*model, cancel);
  sdk::DataResponse& result = run.response;
  for (sdk::Frame& frame : result.frames) links.apply(frame);
  if (!run.error) return std::move(result);

  sdk::Frame executed;
  executed.refId = dataQuery.refId;
  executed.meta = sdk::FrameMeta{};
  executed.meta->executedQueryString = model->QueryText;
  result.frames.push_back(std::move(executed));
  result.error = run.error->text();
  return std::move(result);
}

QueryRun SampleDatasource::cachedQuery(const QueryModel& model, const std::stop_token& cancel) const {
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
  auto execute = [&](const std::stop_token& run) { return modelQuery(model, run); };
  // A local miss asks the cache shared with the other plugin processes, if there is one.
  std::optional<SharedOutcome> sharedOutcome;
  const ResultCache::Answer answer = cache->get(key, cancel, [&](const std::stop_token& run) {
    if (!shared.cache) return execute(run);
    const SharedRequest request{
        .key = sharedCacheKey(shared.orgId, shared.uid, shared.lastUpdatedMS, shared.pluginVersion, format,
                              model.QueryText),
        .queryText = model.QueryText,
        .ttl = std::chrono::duration_cast<std::chrono::milliseconds>(settings->CacheMaxAge),
        .waitLimit = settings->PluginTimeout,
    };
    return shared.cache->get(request, run, execute, &sharedOutcome.emplace());
  });
  const std::string outcome(cacheOutcomeName(answer.outcome));
  log().debug("result cache", {{"outcome", outcome}, {"key", cacheKeyDigest(key)}});
  static auto& lookups = sdk::metrics::counter("grafana_plugin_result_cache_lookups_total",
                                               "Cached queries by what the cache did: hit, miss or joined.",
                                               {"outcome"});
  lookups.with({outcome}).add();
  QueryRun out{answer.run->response, answer.run->error};
  const bool fromShared = !answer.run->error && (sharedOutcome == SharedOutcome::Hit || sharedOutcome == SharedOutcome::Joined);
  if (answer.outcome == CacheOutcome::Hit || fromShared) {
    for (sdk::Frame& frame : out.response.frames) {
      sdk::appendNotices(frame, {{sdk::NoticeSeverity::Info, std::string(kCachedNotice)}});
    }
  }
  return out;
}

QueryRun SampleDatasource::modelQuery(const QueryModel& model, const std::stop_token& cancel) const {
  sdk::DataResponse response;
  if (model.QueryText.empty()) {
    log().debug("Query has no QueryText");
    return {std::move(response), std::nullopt};
  }

  // One query's answer, top to bottom: the service's results body, its table, the table's frames.
  // A fetch that failed fails at the body's step, as a body that cannot be read does.
  auto body = client.FetchQueryResults(*settings, model.QueryText, cancel);
  // The body counts against the memory budget until its frames are built (the allocator charges
  // those as they grow).
  common::memory::BudgetLease bodyCharge(common::memory::processBudget());
  if (body && !bodyCharge.growTo(body->size()))
    return {std::move(response), common::Error(common::memory::budgetExceededText(common::memory::processBudget().limit()))};
  std::vector<std::string> sourceNames;
  ResultsOutcome<std::vector<sdk::Frame>> framed =
      body ? FramesFromBody(std::move(*body), model.QueryText, log(), &sourceNames)
           : std::unexpected(ResultsFailure{ResultsFailure::Step::Body, std::move(body.error())});
  bodyCharge.release();
  // Whose failure it is, told before the error becomes a user text. Once the body is here, what
  // fails on the way to frames is the body's: its values do not fit its own record or types.
  std::optional<common::Blame> blame;
  if (!framed) blame = body ? framed.error().error.blame().value_or(kUnreadableResults) : framed.error().error.blame();
  if (blame) setBlame(response, *blame);
  static auto& remoteQueries = sdk::metrics::counter("grafana_plugin_remote_queries_total",
                                                     "Queries run on the query service, by outcome and, for "
                                                     "failures, whose failure it was (plugin or downstream).",
                                                     {"outcome", "source"});
  const bool cancelled = !framed && cancel.stop_requested();
  const char* outcome = framed ? "success" : cancelled ? "cancelled" : "error";
  // As in the data response, a failure nobody claimed is the plugin's own.
  std::string_view source = "none";
  if (std::string_view(outcome) == "error") source = sourceName(blame ? blame->side : common::Side::Own);
  remoteQueries.with({outcome, std::string(source)}).add();
  if (!framed && framed.error().step == ResultsFailure::Step::Body) {
    log().debug("error building KQL request", {{"error", framed.error().error}});
    return {std::move(response), mapQueryError(framed.error().error)};
  }
  // From here on a failure is the frames'.

  if (model.Format == "table" || model.Format == "logs") {
    if (!framed) {
      log().debug("error converting response to data frames", {{"error", framed.error().error}});
      return {std::move(response), common::wrap("error converting response to data frames", framed.error().error)};
    }
    if (model.Format == "table") {
      response.frames = std::move(*framed);
      return {std::move(response), std::nullopt};
    }
    // Columns a data link goes on stay fields of their own beside the labels.
    std::function<bool(std::string_view)> linked;
    if (!links.empty()) linked = [this](std::string_view column) { return links.matches(column); };
    for (sdk::Frame& frame : *framed) {
      auto lines = LogLinesFromTable(std::move(frame), {model.LogBodyColumn, model.LogLevelColumn}, model.QueryText,
                                     sourceNames, linked);
      if (!lines) return {sdk::DataResponse{}, common::wrap("error converting response to log lines", lines.error())};
      response.frames.push_back(std::move(*lines));
    }
    return {std::move(response), std::nullopt};
  }

  if (model.Format == "time_series") {
    if (!framed) return {std::move(response), std::move(framed.error().error)};
    for (sdk::Frame& frame : *framed) {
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
  setBlame(response, kBadQuery);
  return {std::move(response), std::nullopt};
}

}  // namespace plugin
