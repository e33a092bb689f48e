#include "tools/query_service/service.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <httplib.h>
#include <openssl/crypto.h>

#include "common/json_writer.h"
#include "tools/query_service/kql.h"
#include "tools/query_service/sample_data.h"

namespace tools {
namespace {

constexpr std::string_view kPathPrefix = "/api/storagedataaccess/";
// The connection test's query; a submit with exactly this body counts as Endpoint::Test.
constexpr std::string_view kTestQuery = "events | take 1";
// Old queries are forgotten beyond this many, so a long local run does not grow without bound.
constexpr size_t kMaxQueries = 4096;
// Enough workers for a test's concurrent, delayed or hanging requests; each holds one connection.
constexpr size_t kWorkers = 16;
constexpr size_t kMaxRequestBody = 1 << 20;

struct Route {
  Endpoint endpoint;
  std::optional<std::string> account;  // the account segment, when the path has one
  std::string queryId;
};

// Sorts a path into an endpoint. Query IDs are taken as written, so an empty ID (".../query/")
// is a status request for "" and an ID may hold slashes.
std::optional<Route> route(std::string_view path, std::string_view body) {
  if (!path.starts_with(kPathPrefix)) return std::nullopt;
  std::string_view rest = path.substr(kPathPrefix.size());
  Route r{Endpoint::Submit, std::nullopt, {}};
  if (rest.starts_with("v2/")) {
    rest.remove_prefix(3);
  } else {
    const size_t v2 = rest.find("/v2/");
    if (v2 == std::string_view::npos) return std::nullopt;
    r.account = std::string(rest.substr(0, v2));
    rest.remove_prefix(v2 + 4);
  }
  if (rest == "query") {
    r.endpoint = body == kTestQuery ? Endpoint::Test : Endpoint::Submit;
  } else if (rest == "sync/query") {
    r.endpoint = Endpoint::SyncQuery;
  } else if (rest.starts_with("query/")) {
    std::string_view id = rest.substr(6);
    if (id.ends_with("/cancel")) {
      r.endpoint = Endpoint::Cancel;
      id.remove_suffix(7);
    } else if (id.ends_with("/results")) {
      r.endpoint = Endpoint::Results;
      id.remove_suffix(8);
    } else {
      r.endpoint = Endpoint::Status;
    }
    r.queryId = std::string(id);
  } else {
    return std::nullopt;
  }
  return r;
}

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << 16 |
                       static_cast<uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8 |
                       static_cast<unsigned char>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(n >> s) & 63];
  }
  if (i < in.size()) {
    uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << 16;
    if (i + 1 < in.size()) n |= static_cast<uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool sameText(std::string_view a, std::string_view b) {
  // Constant time, so response timing does not tell how much of a guessed credential was right.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The error record's three members, inside an object already begun.
void writeErrorRecord(common::JsonWriter& w, std::string_view code, std::string_view message,
                      const std::vector<std::string>& args) {
  w.key("error_code");
  w.string(code);
  w.key("error_message");
  w.string(message);
  w.key("error_message_args");
  w.beginArray();
  for (const std::string& a : args) w.string(a);
  w.endArray();
}

Answer errorAnswer(int status, std::string_view code, std::string_view message, const std::vector<std::string>& args = {}) {
  return Answer{status, errorBody(code, message, args)};
}
Answer errorAnswer(const ServiceError& e) { return errorAnswer(e.status, e.code, e.message, e.args); }

std::string_view expectedMethod(Endpoint e) { return e == Endpoint::Status ? "GET" : "POST"; }

}  // namespace

std::string_view endpointName(Endpoint endpoint) {
  switch (endpoint) {
    case Endpoint::Submit: return "submit";
    case Endpoint::Status: return "status";
    case Endpoint::Cancel: return "cancel";
    case Endpoint::Results: return "results";
    case Endpoint::SyncQuery: return "sync query";
    case Endpoint::Test: return "test";
  }
  return "unknown";
}

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalsIgnoreCase(k, name)) return v;
  }
  return {};
}

std::string statusBody(std::string_view queryId, std::string_view state) {
  common::JsonWriter w;
  w.beginObject();
  w.key("queryId");
  w.string(queryId);
  w.key("state");
  w.string(state);
  w.endObject();
  return w.take();
}

std::string failedStatusBody(std::string_view queryId, std::string_view code, std::string_view message,
                             const std::vector<std::string>& args) {
  common::JsonWriter w;
  w.beginObject();
  w.key("queryId");
  w.string(queryId);
  w.key("state");
  w.string("ERROR");
  writeErrorRecord(w, code, message, args);
  w.endObject();
  return w.take();
}

std::string errorBody(std::string_view code, std::string_view message, const std::vector<std::string>& args) {
  common::JsonWriter w;
  w.beginObject();
  writeErrorRecord(w, code, message, args);
  w.endObject();
  return w.take();
}

struct QueryService::Impl {
  struct Query {
    QueryPlan plan;
    int runningPollsLeft;
    bool cancelled = false;
  };

  ServiceOptions options;
  std::chrono::system_clock::time_point now;
  std::string url, caPem, expectedAuthorization;
  int port = 0;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  std::atomic<bool> listenReturned{false};
  std::once_flag stopOnce;

  std::once_flag tablesOnce;
  std::unique_ptr<const SampleTables> tables;  // made on the first built-in query; then read-only

  mutable std::mutex mu;
  std::condition_variable wake;  // signalled on stop and when hang mode ends
  bool stopping = false;
  bool hang = false;
  std::map<Endpoint, std::deque<Answer>> queues;
  std::vector<RecordedRequest> log;
  std::map<std::string, Query> queries;
  std::deque<std::string> queryOrder;  // oldest first, for forgetting
  std::mt19937_64 ids{std::random_device{}()};

  const SampleTables& sampleTables() {
    std::call_once(tablesOnce, [&] { tables = std::make_unique<const SampleTables>(makeSampleTables(now)); });
    return *tables;
  }

  // Waits up to `delay`, or until stop; returns false when stopping.
  bool pause(std::chrono::milliseconds delay) {
    std::unique_lock lock(mu);
    return !wake.wait_for(lock, delay, [&] { return stopping; });
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.method = req.method;
    const size_t q = req.target.find('?');
    rec.path = req.target.substr(0, q);
    if (q != std::string::npos) rec.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) rec.headers.emplace_back(k, v);
    rec.body = req.body;
    const std::optional<Route> r = route(rec.path, rec.body);
    if (r) rec.endpoint = r->endpoint;

    std::optional<Answer> scripted;
    {
      std::unique_lock lock(mu);
      log.push_back(rec);
      if (hang) {
        wake.wait(lock, [&] { return stopping || !hang; });
        if (stopping) {
          res.status = 503;
          return;
        }
      }
      if (r) scripted = takeScripted(r->endpoint);
    }
    Answer answer;
    if (scripted) {
      if (!pause(scripted->delay)) {
        res.status = 503;
        return;
      }
      answer = std::move(*scripted);
      if (answer.bodyFrom) answer.body = answer.bodyFrom(rec);
    } else {
      answer = builtIn(rec, r);
    }
    write(answer, res);
    if (options.accessLog) options.accessLog(rec.method + " " + withoutAccount(rec.path) + " " + std::to_string(answer.status));
  }

  // The path as the access log shows it: the account segment, which identifies the customer as
  // much as a credential does, written as "***".
  std::string withoutAccount(std::string_view path) const {
    std::string out(path);
    if (options.account.empty()) return out;
    const std::string segment = "/" + options.account + "/";
    for (size_t at = out.find(segment); at != std::string::npos; at = out.find(segment, at + 5))
      out.replace(at + 1, options.account.size(), "***");
    return out;
  }

  // Under mu.
  std::optional<Answer> takeScripted(Endpoint e) {
    for (Endpoint k : {e, Endpoint::Submit}) {
      auto it = queues.find(k);
      if (it != queues.end() && !it->second.empty()) {
        Answer a = std::move(it->second.front());
        it->second.pop_front();
        return a;
      }
      if (e != Endpoint::Test) break;
    }
    return std::nullopt;
  }

  static void write(const Answer& a, httplib::Response& res) {
    res.status = a.status;
    std::string contentType = "application/json";
    for (const auto& [k, v] : a.headers) {
      if (equalsIgnoreCase(k, "Content-Type")) {
        contentType = v;
      } else {
        res.set_header(k, v);
      }
    }
    res.set_content(a.body, contentType);
  }

  Answer builtIn(const RecordedRequest& rec, const std::optional<Route>& r) {
    if (!expectedAuthorization.empty() && !sameText(rec.header("Authorization"), expectedAuthorization)) {
      Answer a = errorAnswer(401, "UNAUTHORIZED", "missing or invalid API key and secret");
      a.headers.emplace_back("WWW-Authenticate", "Basic realm=\"query service\"");
      return a;
    }
    // Neither the path nor the account is echoed: the account is a secure setting of the data
    // source, and error records end up in what users see.
    if (!r) return errorAnswer(404, "NOT_FOUND", "no such endpoint");
    if (!options.account.empty() && r->account != options.account) {
      return errorAnswer(403, "FORBIDDEN", "the account is not accessible with these credentials");
    }
    if (rec.method != expectedMethod(r->endpoint)) {
      return errorAnswer(405, "METHOD_NOT_ALLOWED", "method not allowed", {rec.method});
    }
    switch (r->endpoint) {
      case Endpoint::Submit:
      case Endpoint::Test: return submit(rec.body);
      case Endpoint::Status:
      case Endpoint::Cancel:
      case Endpoint::Results: return onQuery(r->endpoint, r->queryId);
      case Endpoint::SyncQuery: return sync(rec.body);
    }
    return errorAnswer(404, "NOT_FOUND", "no such endpoint");
  }

  Answer submit(const std::string& text) {
    auto plan = compileQuery(text, now);
    if (!plan) return errorAnswer(plan.error());
    std::lock_guard lock(mu);
    std::string id;
    do {
      static constexpr char kHex[] = "0123456789abcdef";
      const uint64_t n = ids();
      id = "q";
      for (int s = 60; s >= 0; s -= 4) id += kHex[(n >> s) & 0xF];
    } while (queries.contains(id));
    queries.emplace(id, Query{std::move(*plan), std::max(0, options.runningPolls)});
    queryOrder.push_back(id);
    if (queryOrder.size() > kMaxQueries) {
      queries.erase(queryOrder.front());
      queryOrder.pop_front();
    }
    return Answer{200, statusBody(id, "RUNNING")};
  }

  // Status, cancel and results of a submitted query.
  Answer onQuery(Endpoint e, const std::string& id) {
    const std::vector<std::string> shownId{id.substr(0, 200)};
    QueryPlan plan;
    {
      std::lock_guard lock(mu);
      auto it = queries.find(id);
      if (it == queries.end()) return errorAnswer(404, "QUERY_NOT_FOUND", "query not found", shownId);
      Query& query = it->second;
      const bool running = !query.cancelled && query.runningPollsLeft > 0;
      if (e == Endpoint::Status) {
        if (running) --query.runningPollsLeft;
        return Answer{200, statusBody(id, query.cancelled ? "CANCELLED" : running ? "RUNNING" : "COMPLETE")};
      }
      if (e == Endpoint::Cancel) {
        if (running) query.cancelled = true;  // a finished query stays finished
        return Answer{200, statusBody(id, query.cancelled ? "CANCELLED" : "COMPLETE")};
      }
      if (query.cancelled) return errorAnswer(409, "QUERY_CANCELLED", "the query was cancelled", shownId);
      if (running) return errorAnswer(409, "QUERY_NOT_COMPLETE", "the query is still running", shownId);
      plan = query.plan;
    }
    return Answer{200, runQuery(plan, sampleTables())};  // outside the lock: it may be large
  }

  Answer sync(const std::string& text) {
    auto plan = compileQuery(text, now);
    if (!plan) return errorAnswer(plan.error());
    return Answer{200, runQuery(*plan, sampleTables())};
  }
};

QueryService::QueryService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

QueryService::~QueryService() { stop(); }

common::Result<std::unique_ptr<QueryService>> QueryService::start(ServiceOptions options) {
  auto impl = std::make_unique<Impl>();
  Impl& s = *impl;
  s.now = options.now.value_or(std::chrono::system_clock::now());
  s.hang = options.hang;
  if (!options.apiKey.empty() || !options.apiSecret.empty()) {
    s.expectedAuthorization = "Basic " + base64(options.apiKey + ":" + options.apiSecret);
  }
  if (options.plainHttp) {
    s.server = std::make_unique<httplib::Server>();
  } else {
    if (!options.identity) {
      auto made = makeSelfSignedIdentity(options.certificateNames);
      if (!made) return std::unexpected(std::move(made.error()));
      options.identity = std::move(*made);
    }
    auto parsed = parseIdentity(*options.identity);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    // The server context takes its own references to the certificate and key.
    s.server = std::make_unique<httplib::SSLServer>(parsed->cert.get(), parsed->key.get());
    s.caPem = options.identity->certPem;
  }
  if (!s.server->is_valid()) return common::fail("cannot set up the " + std::string(options.plainHttp ? "HTTP" : "TLS") + " server");
  s.options = std::move(options);

  httplib::Server& svr = *s.server;
  svr.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  // One request per connection: an idle keep-alive connection would otherwise hold a worker,
  // and delay stop(), for the keep-alive timeout.
  svr.set_keep_alive_max_count(1);
  svr.set_payload_max_length(kMaxRequestBody);
  auto handler = [&s](const httplib::Request& req, httplib::Response& res) { s.handle(req, res); };
  svr.Get(".*", handler).Post(".*", handler).Put(".*", handler).Delete(".*", handler).Patch(".*", handler).Options(".*", handler);

  const std::string& address = s.options.address;
  if (s.options.port == 0) {
    s.port = svr.bind_to_any_port(address);
  } else if (svr.bind_to_port(address, s.options.port)) {
    s.port = s.options.port;
  } else {
    s.port = -1;
  }
  if (s.port <= 0) {
    return common::fail("cannot listen on " + address + ":" + std::to_string(s.options.port));
  }
  const std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
  s.url = (s.options.plainHttp ? "http://" : "https://") + host + ":" + std::to_string(s.port);
  s.thread = std::thread([&s] {
    s.server->listen_after_bind();
    s.listenReturned = true;
  });
  // stop() only takes effect once the server runs, so wait for it here, briefly and boundedly.
  for (int i = 0; i < 5000 && !svr.is_running() && !s.listenReturned; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::unique_ptr<QueryService> service(new QueryService(std::move(impl)));
  if (!service->impl_->server->is_running()) {
    return common::fail("the server on " + service->impl_->url + " did not start");
  }
  return service;
}

const std::string& QueryService::url() const { return impl_->url; }
int QueryService::port() const { return impl_->port; }
const std::string& QueryService::caPem() const { return impl_->caPem; }

void QueryService::enqueue(Endpoint endpoint, Answer answer) {
  std::lock_guard lock(impl_->mu);
  impl_->queues[endpoint].push_back(std::move(answer));
}

std::vector<RecordedRequest> QueryService::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

std::vector<RecordedRequest> QueryService::requests(Endpoint endpoint) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const RecordedRequest& r : impl_->log) {
    if (r.endpoint == endpoint) out.push_back(r);
  }
  return out;
}

void QueryService::setHang(bool on) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->hang = on;
  }
  impl_->wake.notify_all();
}

void QueryService::stop() {
  Impl& s = *impl_;
  std::call_once(s.stopOnce, [&s] {
    {
      std::lock_guard lock(s.mu);
      s.stopping = true;
    }
    s.wake.notify_all();
    s.server->stop();
    if (s.thread.joinable()) s.thread.join();
  });
}

}  // namespace tools
