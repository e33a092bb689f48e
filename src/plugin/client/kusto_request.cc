// The asynchronous query protocol: submit, poll with growing waits, cancel when the plugin
// timeout is used up, fetch the results body.

#include "plugin/client/client.h"
#include "plugin/client/responses.h"
#include "sdk/metrics/metrics.h"

namespace plugin {

using namespace std::chrono_literals;

namespace {

std::string withoutCrLf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;  // a lone CR stays
    out += text[i];
  }
  return out;
}

// The text of a query the service reports as failed. Code, message and argument go in as they
// came, unquoted; only the first argument is used.
std::string failedQueryText(const QueryResponse& status, int64_t polls) {
  if (!status.ErrorMessageArgs.empty() && !status.ErrorMessageArgs.front().empty()) {
    return ": {\"" + status.ErrorCode + "\" \"" + status.ErrorMessage + "\" [\"" + status.ErrorMessageArgs.front() + "\"]}";
  }
  if (!status.ErrorMessage.empty()) return ": {\"" + status.ErrorCode + "\" \"" + status.ErrorMessage + "\"}";
  if (!status.ErrorCode.empty()) return ": {\"" + status.ErrorCode + "\"}";
  return "query error after " + std::to_string(polls) + " retries";
}

// The service's answer could not be read, or said the query was given up on its side.
std::unexpected<common::Error> badAnswer(common::Error error) {
  return std::unexpected(std::move(error).blamed({common::Side::Remote, 502}));
}

}  // namespace

common::Result<std::string> Client::FetchQueryResults(const DatasourceSettings& settings, std::string_view kql,
                                                      std::stop_token cancel) const {
  const std::string text = withoutCrLf(kql);
  const std::chrono::seconds timeout = detail::pluginTimeoutBudget(settings);
  const detail::CallAddress at = detail::callAddress(*this, settings);

  Reply submitted = request(at.submit, "POST", text, at.headers, settings, timeout, 1s, cancel);
  if (!submitted.body) return std::unexpected(std::move(submitted.body.error()));
  std::chrono::seconds budget = submitted.remaining;
  auto answer = decodeQueryResponse(*submitted.body);
  if (!answer) return badAnswer(common::wrap("error in decoding query response", std::move(answer.error())));
  if (!answer->QueryId) return badAnswer(common::Error("query id is missing"));

  // The ID is one path segment whatever it holds, so it cannot point the requests elsewhere.
  const std::string segment = "/" + detail::escapePathSegment(*answer->QueryId);
  const Target status{at.submit.url + segment, at.submit.shown + segment};
  const Target cancelTarget{status.url + "/cancel", status.shown + "/cancel"};
  const std::optional<std::string> noBody;
  // From the submit on the query runs on the service; once nobody waits for it, it is cancelled
  // there too rather than left to run.
  auto givenUp = [&](common::Error error) -> common::Result<std::string> {
    cancelOnService(cancelTarget, at.headers);
    return std::unexpected(std::move(error));
  };

  // The n-th status request waits n seconds first.
  int64_t polls = 0;
  bool complete = false;
  while (budget != 0s) {
    ++polls;
    const std::chrono::seconds step(polls);
    if (step < budget) {
      log.debug("Query status backing off for " + std::to_string(step.count()) + "s");
      budget -= step;
      log.debug("Time remaining: " + std::to_string(budget.count()) + "s");
      wait(step, cancel);
    } else {
      log.debug("Query status backing off for " + std::to_string(budget.count()) + "s");
      wait(budget, cancel);
      budget = 0s;
    }
    if (cancel.stop_requested()) return givenUp(common::Error(std::string(sdk::kCanceledText)));
    static auto& statusPolls =
        sdk::metrics::counter("grafana_plugin_status_polls_total", "Status requests made for running queries.").with({});
    statusPolls.add();
    // Rate-limit waits inside a status request do not use up the poll budget.
    Reply polled = request(status, "GET", noBody, at.headers, settings, budget, 1s, cancel);
    if (!polled.body) {
      common::Error failed = common::wrap("error in getting query status", std::move(polled.body.error()));
      if (cancel.stop_requested()) return givenUp(std::move(failed));
      return std::unexpected(std::move(failed));
    }
    auto state = decodeQueryResponse(*polled.body);
    if (!state) return badAnswer(common::wrap("error in decoding status response", std::move(state.error())));
    if (state->State == "COMPLETE") {
      complete = true;
      break;
    }
    if (state->State == "CANCELLED") return badAnswer(common::Error("query cancelled after " + std::to_string(polls) + " retries"));
    // The service ran the query and rejected it: the query's fault, as the service tells it.
    if (state->State == "ERROR")
      return std::unexpected(common::Error(failedQueryText(*state, polls)).blamed({common::Side::Remote, 400}));
  }

  if (!complete) {
    wait(1s, cancel);
    if (cancel.stop_requested()) return givenUp(common::Error(std::string(sdk::kCanceledText)));
    const std::string prefix = "plugin timeout getting query status after " + std::to_string(timeout.count()) + "s. ";
    // The service still ran the query when the time was up, whatever became of the cancel.
    constexpr common::Blame kTimedOut{common::Side::Remote, 504};
    Reply cancelled = request(cancelTarget, "POST", noBody, at.headers, settings, 0s, 1s, cancel);
    if (!cancelled.body) {
      common::Error cause = std::move(cancelled.body.error());
      std::string message = prefix + "There was an error cancelling the query: " + cause.text();
      return std::unexpected(common::Error(std::move(message), std::move(cause)).blamed(kTimedOut));
    }
    return std::unexpected(common::Error(prefix + "Query has been cancelled").blamed(kTimedOut));
  }

  const Target results{status.url + "/results", status.shown + "/results"};
  Reply fetched = request(results, "POST", noBody, at.headers, settings, budget, 1s, cancel);
  if (!fetched.body) {
    common::Error failed = common::wrap("error in getting query results", std::move(fetched.body.error()));
    if (cancel.stop_requested()) return givenUp(std::move(failed));
    return std::unexpected(std::move(failed));
  }
  // The answer is here, but nobody wants it read any more.
  if (cancel.stop_requested()) return common::fail(std::string(sdk::kCanceledText));
  return std::move(*fetched.body);
}

common::Result<TableResponse> Client::KustoRequest(const DatasourceSettings& settings, std::string_view kql,
                                                   std::stop_token cancel) const {
  auto body = FetchQueryResults(settings, kql, std::move(cancel));
  if (!body) return std::unexpected(std::move(body.error()));
  return TableFromBody(std::move(*body), log);
}

}  // namespace plugin
