// The queries of one request side by side: three queries that each take about 2 s on the service
// (the real first poll wait of 1 s, then a status answer the stand-in holds back for 1 s), sent
// in one request, against the same three sent as requests one after another.
//   build/bench/queries_bench
// The real time of an iteration is the figure: about 2 s for the request of three, about 6 s
// for three requests in a row.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/json_writer.h"
#include "plugin/datasource.h"
#include "tools/query_service/service.h"

namespace {

using namespace std::chrono_literals;

constexpr int kQueries = 3;

struct Setup {
  std::unique_ptr<tools::QueryService> service;
  std::shared_ptr<const plugin::SampleDatasource> ds;
};

Setup& setup() {
  static Setup s = [] {
    Setup out;
    auto svc = tools::QueryService::start({});
    if (!svc) std::abort();
    out.service = std::move(*svc);
    sdk::DataSourceInstanceSettings settings;
    settings.id = 1;
    common::JsonWriter host;
    host.string(out.service->url());
    settings.jsonData = "{\"host\":" + host.str() + ",\"tlsAuthWithCACert\":true}";
    settings.decryptedSecureJsonData = {{"tlsCACert", out.service->caPem()}};
    static const sdk::Logger quiet([](std::string_view) {}, sdk::LogLevel::Error);
    auto ds = plugin::NewSampleDatasource(settings, quiet);
    if (!ds) std::abort();
    out.ds = *ds;
    return out;
  }();
  return s;
}

// Each status request of the next `n` queries is answered COMPLETE after a second.
void holdStatusAnswers(tools::QueryService& service, int n) {
  for (int i = 0; i < n; ++i) {
    tools::Answer a{200, "", {}, 1s};
    a.bodyFrom = [](const tools::RecordedRequest& r) {
      return tools::statusBody(r.path.substr(r.path.rfind('/') + 1), "COMPLETE");
    };
    service.enqueue(tools::Endpoint::Status, std::move(a));
  }
}

sdk::DataQuery query(int i) {
  sdk::DataQuery q;
  q.refId = "Q" + std::to_string(i);
  q.intervalMS = 60'000;
  q.json = R"({"queryText":"alerts | take )" + std::to_string(i + 2) + R"(","resultFormat":"table"})";
  return q;
}

void check(const sdk::QueryDataResponse& r, benchmark::State& state) {
  for (const auto& [refId, answer] : r.responses)
    if (!answer.error.empty()) state.SkipWithError((refId + ": " + answer.error).c_str());
}

void BM_ThreeQueriesInOneRequest(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    holdStatusAnswers(*s.service, kQueries);
    sdk::QueryDataRequest request;
    for (int i = 0; i < kQueries; ++i) request.queries.push_back(query(i));
    auto r = s.ds->QueryData(std::move(request));
    if (!r) state.SkipWithError(r.error().text().c_str());
    else check(*r, state);
  }
}

void BM_ThreeRequestsOneAfterAnother(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    holdStatusAnswers(*s.service, kQueries);
    for (int i = 0; i < kQueries; ++i) {
      sdk::QueryDataRequest request;
      request.queries.push_back(query(i));
      auto r = s.ds->QueryData(std::move(request));
      if (!r) state.SkipWithError(r.error().text().c_str());
      else check(*r, state);
    }
  }
}

BENCHMARK(BM_ThreeQueriesInOneRequest)->Iterations(2)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ThreeRequestsOneAfterAnother)->Iterations(2)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
