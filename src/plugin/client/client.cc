#include "plugin/client/client.h"

#include <charconv>
#include <condition_variable>
#include <mutex>

#include "common/go_quote.h"
#include "common/memory/memory_budget.h"
#include "plugin/client/responses.h"
#include "sdk/metrics/metrics.h"
#include "sdk/trace/span.h"

namespace plugin {

using namespace std::chrono_literals;

namespace {

// Which step of the protocol an address is: the last segments of its path tell.
std::string_view exchangeKind(std::string_view url) {
  url = url.substr(0, url.find('?'));
  if (url.ends_with("/cancel")) return "cancel";
  if (url.ends_with("/results")) return "results";
  if (url.ends_with("/sync/query")) return "sync";
  if (url.ends_with("/query")) return "submit";
  if (url.find("/query/") != std::string_view::npos) return "status";
  return "other";
}

// The span of one exchange, named by its step ("schema" for the synchronous query), with
// OpenTelemetry's HTTP client attributes; the request carries its context on to the service.
// Nothing of the query's text or the credentials goes into it: the URL is the one logs show.
sdk::trace::Span exchangeSpan(sdk::HttpRequest& req, std::string_view shownUrl) {
  const std::string_view kind = exchangeKind(req.url);
  sdk::trace::Span span = sdk::trace::childOfCurrent(kind == "sync" ? "schema" : kind, sdk::trace::SpanKind::Client);
  for (auto& [name, value] : span.propagationHeaders()) {
    std::erase_if(req.headers, [&](const sdk::HttpHeader& h) { return h.name == name; });
    req.headers.push_back({std::move(name), std::move(value)});
  }
  if (span.recording()) {
    span.set("http.request.method", req.method);
    span.set("url.full", sdk::redactUrlPassword(shownUrl));
    // The authority without its user-info: "host" or "host:port" ("[::1]:port" for IPv6).
    std::string_view authority = shownUrl.substr(std::min(shownUrl.size(), shownUrl.find("://") + 3));
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    const size_t colon = authority.rfind(':');
    const bool hasPort = colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos;
    span.set("server.address", std::string(authority.substr(0, hasPort ? colon : authority.size())));
    int64_t port = 0;
    const char* digits = authority.data() + colon + 1;
    if (hasPort && std::from_chars(digits, authority.data() + authority.size(), port).ec == std::errc())
      span.set("server.port", port);
  }
  return span;
}

// The exchange's outcome on its span.
void endExchangeSpan(sdk::trace::Span& span, const common::Result<sdk::HttpResponse>& sent) {
  if (!sent) {
    span.set("error.type", std::string("transport"));
    span.fail("no answer from the query service");
  } else {
    span.set("http.response.status_code", static_cast<int64_t>(sent->status));
    span.set("http.response.body.size", static_cast<int64_t>(sent->body.size()));
    if (sent->status >= 400) {
      span.set("error.type", std::to_string(sent->status));
      span.fail(sent->statusText);
    }
  }
  span.end();
}

// Counts one HTTP exchange with the service by its kind and status ("error" when none came).
void countExchange(std::string_view url, const common::Result<sdk::HttpResponse>& sent) {
  static auto& exchanges = sdk::metrics::counter("grafana_plugin_remote_exchanges_total",
                                                 "HTTP exchanges with the query service, by kind and status.",
                                                 {"kind", "status"});
  exchanges.with({std::string(exchangeKind(url)), sent ? std::to_string(sent->status) : std::string("error")}).add();
}

// The connection test's query.
constexpr std::string_view kTestQuery = "events | take 1";

bool contains(std::string_view text, std::string_view phrase) { return text.find(phrase) != std::string_view::npos; }

// A failed exchange is the service's, or the way to it: 504 when it ran out of time (Go's texts
// for that all say "timeout" or "deadline exceeded"), 502 for anything else that broke. A request
// given up on is nobody's on the way.
common::Error blameTransport(common::Error error) {
  const std::string& text = error.text();
  if (text.find(sdk::kCanceledText) != std::string::npos) return error;
  // Memory running out here, or the plugin's own budget for it, is the plugin's.
  if (text.starts_with("out of memory") ||
      text == common::memory::budgetExceededText(common::memory::processBudget().limit()))
    return std::move(error).blamed({common::Side::Own, 500});
  const bool timedOut = contains(text, "timeout") || contains(text, "Timeout") || contains(text, "deadline exceeded");
  return std::move(error).blamed({common::Side::Remote, timedOut ? 504 : 502});
}

// An error status is the service's own, told as it sent it; one outside 400 to 599 (a redirect
// not followed, say) as a bad answer.
common::Error blameStatus(common::Error error, int status) {
  return std::move(error).blamed({common::Side::Remote, status >= 400 && status <= 599 ? status : 502});
}

// Go's canonical header key: each dash-separated word with an upper-case first letter.
std::string canonicalKey(std::string_view key) {
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    if (c == ' ' || static_cast<unsigned char>(c) < 0x20) return std::string(key);  // Go leaves invalid keys alone
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string replaceFirst(std::string_view text, std::string_view from, std::string_view to) {
  const size_t at = text.find(from);
  if (at == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, at));
  return out.append(to).append(text.substr(at + from.size()));
}

// The request of one exchange, its header names in Go's canonical form.
sdk::HttpRequest buildRequest(const Target& target, std::string_view method, const std::optional<std::string>& body,
                              const sdk::HttpHeaders& headers) {
  sdk::HttpRequest req;
  req.method = std::string(method);
  req.url = target.url;
  req.displayUrl = target.shown;
  req.body = body;
  for (const sdk::HttpHeader& h : headers) {
    const std::string key = canonicalKey(h.name);
    std::erase_if(req.headers, [&](const sdk::HttpHeader& e) { return e.name == key; });
    req.headers.push_back({key, h.value});
  }
  return req;
}

}  // namespace

Sleeper realSleeper() {
  return [](std::chrono::seconds d, std::stop_token cancel) {
    std::mutex mu;
    std::condition_variable_any woken;
    std::unique_lock lock(mu);
    woken.wait_for(lock, cancel, d, [] { return false; });
  };
}

void Client::wait(std::chrono::seconds length, const std::stop_token& cancel) const {
  if (length > 0s && sleep && !cancel.stop_requested()) sleep(length, cancel);
}

std::pair<std::chrono::seconds, std::chrono::seconds> Client::calculateTimeRemaining(
    std::chrono::seconds budget, std::chrono::seconds step, const std::stop_token& cancel) const {
  if (step > budget) {
    log.debug("Query rate limit exceeded, backing off for " + std::to_string(budget.count()) + "s");
    wait(budget, cancel);
    return {0s, step};
  }
  log.debug("Query rate limit exceeded, backing off for " + std::to_string(step.count()) + "s");
  wait(step, cancel);
  return {budget - step, 2 * step};
}

void Client::cancelOnService(const Target& cancelTarget, const sdk::HttpHeaders& headers) const {
  sdk::HttpRequest req = buildRequest(cancelTarget, "POST", std::nullopt, headers);
  req.timeout = kCancelRequestTimeout;
  // Made here, under the query's span, though the request may go from the background queue; shared
  // as the queue's tasks are copyable. Holds the HTTP client (and its connections) until the
  // request is over.
  auto span = std::make_shared<sdk::trace::Span>(exchangeSpan(req, cancelTarget.shown));
  auto send = [http = httpClient, log = log, url = cancelTarget.url, shown = cancelTarget.shown,
               req = std::move(req), span](std::stop_token stop) mutable {
    req.cancel = std::move(stop);
    if (log.enabled(sdk::LogLevel::Debug)) log.debug("HTTP request to POST " + sdk::redactUrlPassword(shown) + " with ");
    auto sent = http->send(req);
    endExchangeSpan(*span, sent);
    countExchange(url, sent);
    if (!sent) {
      log.debug("could not cancel the query on the service", {{"error", sent.error()}});
    } else if (sent->status / 100 != 2) {
      log.debug("could not cancel the query on the service", {{"status", sent->statusText}});
    }
  };
  if (!background) return send({});
  if (!background(std::move(send)))
    log.debug("could not cancel the query on the service: too many cancel requests waiting, or the plugin is stopping");
}

Reply Client::request(const Target& target, std::string_view method, const std::optional<std::string>& body,
                      const sdk::HttpHeaders& headers, const DatasourceSettings& settings, std::chrono::seconds budget,
                      std::chrono::seconds step, const std::stop_token& cancel) const {
  sdk::HttpRequest req = buildRequest(target, method, body, headers);
  req.cancel = cancel;
  // A 429 repeats the whole exchange with the reduced budget; the loop stands for that retry.
  for (;;) {
    if (log.enabled(sdk::LogLevel::Debug))
      log.debug("HTTP request to " + req.method + " " + sdk::redactUrlPassword(target.shown) + " with " +
                (body ? *body : std::string()));
    sdk::trace::Span span = exchangeSpan(req, target.shown);
    auto sent = httpClient->send(req);
    endExchangeSpan(span, sent);
    countExchange(target.url, sent);
    if (!sent) return {std::unexpected(blameTransport(std::move(sent.error()))), budget};
    sdk::HttpResponse& resp = *sent;
    const std::string status = common::goQuote(resp.statusText);
    if (resp.status == 401) return {std::unexpected(blameStatus(common::Error("HTTP " + status), 401)), budget};
    if (resp.status == 429 && budget == 0s) {
      return {std::unexpected(blameStatus(
                  common::Error("backoff limit exceeded: " + std::to_string(detail::pluginTimeoutBudget(settings).count()) +
                                "s with response status " + common::goQuote(std::to_string(resp.status))),
                  429)),
              0s};
    }
    if (resp.status == 429) {
      std::tie(budget, step) = calculateTimeRemaining(budget, step, cancel);
      log.debug("Time remaining: " + std::to_string(budget.count()) + "s");
      continue;
    }
    // Part of a body is no answer: its cause is what the caller needs to hear, not what the
    // JSON reader makes of the part.
    if (resp.bodyError) {
      if (resp.bodyTooLarge)
        return {std::unexpected(common::Error("the query service's answer is larger than " +
                                              std::to_string(httpClient->responseLimit()) + " bytes")
                                    .blamed({common::Side::Remote, 502})),
                budget};
      return {std::unexpected(blameTransport(std::move(*resp.bodyError))), budget};
    }
    if (resp.status / 100 != 2) {
      auto record = decodeErrorResponse(resp.body);
      if (!record)
        return {std::unexpected(blameStatus(
                    common::Error("HTTP " + status + " with malformed error response: " + record.error().text()),
                    resp.status)),
                budget};
      return {std::unexpected(blameStatus(common::Error("HTTP " + status + ": " + renderErrorResponse(*record)), resp.status)),
              budget};
    }
    return {std::move(resp.body), budget};
  }
}

common::Result<void> Client::TestRequest(const DatasourceSettings& settings, std::stop_token cancel) const {
  const detail::CallAddress at = detail::callAddress(*this, settings);
  Reply reply = request(at.submit, "POST", std::string(kTestQuery), at.headers, settings,
                        detail::pluginTimeoutBudget(settings), 1s, cancel);
  if (!reply.body) return std::unexpected(std::move(reply.body.error()));
  return {};
}

common::Result<TableResponse> Client::GetSchemaKustoRequest(const DatasourceSettings& settings,
                                                            std::string_view kql, std::stop_token cancel) const {
  const detail::CallAddress at = detail::callAddress(*this, settings);
  // The synchronous endpoint sits beside the asynchronous one: ".../v2/sync/query".
  const std::string endpoint = at.submit.url.substr(settings.Host.size());
  const std::string shownEndpoint = at.submit.shown.substr(settings.Host.size());
  const Target target{settings.Host + replaceFirst(endpoint, "/query", "/sync/query"),
                      settings.Host + replaceFirst(shownEndpoint, "/query", "/sync/query")};
  Reply reply =
      request(target, "POST", std::string(kql), at.headers, settings, detail::pluginTimeoutBudget(settings), 1s, cancel);
  if (!reply.body) return std::unexpected(detail::mapSchemaError(reply.body.error()));
  return TableFromBody(std::move(*reply.body), log);
}

namespace detail {

CallAddress callAddress(const Client& client, const DatasourceSettings& settings) {
  // The account is one path segment, escaped as such: a "/", "?" or "#" in it, or a lone "." or
  // "..", would otherwise send the request (and its credentials) to another path.
  std::string account = escapePathSegment(settings.Account);
  if (account == "." || account == "..") account = account.size() == 1 ? "%2E" : "%2E%2E";
  std::string endpoint = settings.Account.empty() ? replaceFirst(client.queryEndpoint, "accountID/", "")
                                                  : replaceFirst(client.queryEndpoint, "accountID", account);
  CallAddress at;
  at.submit.url = settings.Host + endpoint;
  // Shown with the template word in place of the account; without an account both are the same.
  at.submit.shown = settings.Account.empty() ? at.submit.url : settings.Host + client.queryEndpoint;
  if (!settings.APIKey.empty() && !settings.APISecret.empty())
    at.headers.push_back({"Authorization", sdk::basicAuthorization(settings.APIKey, settings.APISecret)});
  return at;
}

std::chrono::seconds pluginTimeoutBudget(const DatasourceSettings& settings) {
  // Go's Duration.Seconds(): whole seconds plus the fraction, as a float, then truncated.
  const int64_t ns = settings.PluginTimeout.count();
  const double seconds = static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
  return std::chrono::seconds(static_cast<int64_t>(seconds));
}

std::string escapePathSegment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  for (char ch : segment) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

common::Error mapSchemaError(const common::Error& error) {
  const std::string& text = error.text();
  // The first "{...}" with no "}" inside: the service's error record, or the start of it.
  if (const size_t open = text.find('{'); open != std::string::npos) {
    if (const size_t close = text.find('}', open); close != std::string::npos)
      return common::Error(text.substr(open, close - open + 1));
  }
  if (contains(text, "i/o timeout") || contains(text, "no route to host") || contains(text, "malformed error response"))
    return common::Error("storage data access service unavailable");
  if (contains(text, "Timeout exceeded while awaiting headers") || contains(text, "timeout awaiting response headers"))
    return common::Error("kelvora lumivex database unavailable");
  if (contains(text, "Bad Request")) return common::Error("kql query syntax error");
  return error;
}

}  // namespace detail
}  // namespace plugin
