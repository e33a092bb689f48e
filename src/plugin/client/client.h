#pragma once
// The query service as the data source speaks to it: the single HTTP exchange with its status
// handling and rate-limit back-off (`request`), the asynchronous KQL query, which fetches a
// completed query's results body (`FetchQueryResults`) or goes on to its table (`KustoRequest`),
// the synchronous schema query (`GetSchemaKustoRequest`) and the connection test (`TestRequest`).
//   plugin::Client c{http, std::string(plugin::kQueryEndpoint), log};
//   auto body = c.FetchQueryResults(settings, "events | take 10", cancel);
//   auto table = c.KustoRequest(settings, "events | take 10");   // the same, then TableFromBody
// Immutable once made; share freely. Every operation blocks its thread for its whole duration
// (exchanges, rate-limit and poll waits) and keeps all its state to itself. Each takes a cancel
// token: once it is stopped (Grafana gave up on the call, or the plugin is stopping), waits end,
// a transfer in progress is aborted, a query already submitted is cancelled on the service with
// one best-effort request (handed to `background` when it is set, so the operation need not wait
// for it), and the operation fails with "context canceled" in its text. The client starts no
// thread of its own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/error.h"
#include "plugin/models/settings.h"
#include "plugin/models/table.h"
#include "sdk/http/http_client.h"
#include "sdk/log/logger.h"

namespace plugin {

// The path template of the query endpoint; "accountID" stands for the account.
inline constexpr std::string_view kQueryEndpoint = "/api/storagedataaccess/accountID/v2/query";

// Takes work nobody waits for, to run it on another thread with a token that is stopped when it
// must end; false when the work was dropped.
using Background = std::function<bool(std::function<void(std::stop_token)>)>;

// A blocking wait of whole seconds that ends early once `cancel` is stopped.
using Sleeper = std::function<void(std::chrono::seconds, std::stop_token cancel)>;
// The real one: blocks the calling thread on a condition that only a stop request signals.
Sleeper realSleeper();

// How long the best-effort cancel request of a given-up query may take: short, as nobody waits
// for its answer and a stopping plugin has only a moment left, yet long enough for a connection
// attempt whose first SYN was dropped (it is sent again after a second).
inline constexpr std::chrono::seconds kCancelRequestTimeout{2};

// A URL as it is sent, and as logs and error texts show it (the account replaced by the
// template word "accountID", so the account never reaches a log or a user).
struct Target {
  std::string url;
  std::string shown;
};

// What one request gives back: the body or an error, and the rate-limit budget left.
struct Reply {
  common::Result<std::string> body;
  std::chrono::seconds remaining{0};
};

struct Client {
  std::shared_ptr<const sdk::HttpClient> httpClient;  // its own timeout is the query timeout
  std::string queryEndpoint = std::string(kQueryEndpoint);
  sdk::Logger log;
  Sleeper sleep = realSleeper();  // tests put a fake clock here
  Background background = {};     // empty: cancel requests are sent on the calling thread

  // Runs one KQL query under the asynchronous protocol: submit, poll with growing waits within
  // the plugin timeout, cancel when it is used up, and fetch the results body, as it came. Once
  // the body is here, a stopped `cancel` fails it with "context canceled": nobody wants it read.
  common::Result<std::string> FetchQueryResults(const DatasourceSettings& settings, std::string_view kql,
                                                std::stop_token cancel = {}) const;
  // FetchQueryResults, then the result table made from the body (TableFromBody).
  common::Result<TableResponse> KustoRequest(const DatasourceSettings& settings, std::string_view kql,
                                             std::stop_token cancel = {}) const;
  // Runs a KQL query on the synchronous endpoint; failures are mapped to short user texts.
  common::Result<TableResponse> GetSchemaKustoRequest(const DatasourceSettings& settings, std::string_view kql,
                                                      std::stop_token cancel = {}) const;
  // Submits the fixed test query; no error means the service accepted it.
  common::Result<void> TestRequest(const DatasourceSettings& settings, std::stop_token cancel = {}) const;

  // One exchange: sends, reads the whole answer and sorts it by status. A 429 is waited out and
  // retried while `budget` lasts; `step` is the next wait's length. A body that
  // could not be read whole fails the exchange with the transport's text ("unexpected EOF"), or
  // with "the query service's answer is larger than N bytes" past the response limit.
  Reply request(const Target& target, std::string_view method, const std::optional<std::string>& body,
                const sdk::HttpHeaders& headers, const DatasourceSettings& settings, std::chrono::seconds budget,
                std::chrono::seconds step, const std::stop_token& cancel = {}) const;
  // Waits out one rate limit, blocking for min(step, budget) (less when cancelled), and returns the
  // new budget and step.
  std::pair<std::chrono::seconds, std::chrono::seconds> calculateTimeRemaining(
      std::chrono::seconds budget, std::chrono::seconds step, const std::stop_token& cancel = {}) const;
  // Asks the service to cancel a query nobody waits for any more: one request, within
  // kCancelRequestTimeout, whose failure is only logged; sent through `background` when set (a
  // request it drops is only logged too), else before returning.
  void cancelOnService(const Target& cancelTarget, const sdk::HttpHeaders& headers) const;

  // Sleeps; a wait of zero or less returns at once, and a stop request ends one early.
  void wait(std::chrono::seconds length, const std::stop_token& cancel) const;
};

namespace detail {

// Addressing and credentials worked out afresh for each call.
struct CallAddress {
  Target submit;        // Host + endpoint
  sdk::HttpHeaders headers;  // "Authorization: Basic ..." when both key and secret are set
};
CallAddress callAddress(const Client& client, const DatasourceSettings& settings);

// The plugin timeout in whole seconds, truncated toward zero as Go's Duration.Seconds() does: the
// budget of one query's waits.
std::chrono::seconds pluginTimeoutBudget(const DatasourceSettings& settings);

// Every byte outside letters, digits, "-", "_", "." and "~" as %XX, so a query ID stays one path
// segment.
std::string escapePathSegment(std::string_view segment);

// The user text for a failed schema exchange.
common::Error mapSchemaError(const common::Error& error);

}  // namespace detail
}  // namespace plugin
