// A small data-source plugin built on the host layer, for the protocol tests: they start it as a
// child process the way Grafana does and drive it over gRPC.
//   - factory: fails with "settings rejected by the test plugin" when jsonData contains
//     "rejectSettings"; otherwise numbers each instance it makes (1, 2, …) and logs
//     "instance created" / "instance disposed" with that number.
//   - health: OK, "instance <n> lastUpdated <ms>".
//   - query: one frame "echo" per query (fields "json" and "instance"); query JSON containing
//     "failQuery" gives that query the error "query refused"; containing "blockQuery", the call
//     logs "query blocked" and never returns (to test stopping with calls still running).
//   - resources: "/echo" (method, path, query, body as text), "/status" (201, JSON body written
//     after the status), "/throw" (throws), "/alloc" (throws std::bad_alloc).
// TEST_PLUGIN_STOP_GRACE_MS sets how long a stop waits for running calls.

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>

#include "sdk/frames/frame.h"
#include "sdk/host/instance.h"
#include "sdk/host/resource_adapter.h"
#include "sdk/host/router.h"
#include "sdk/host/serve.h"
#include "sdk/log/logger.h"

namespace {

std::atomic<int64_t> instancesMade{0};

struct TestDatasource {
  int64_t serial;
  int64_t lastUpdatedMS;
  sdk::Logger log;
  sdk::CallResourceFunction resources;

  common::Result<sdk::CheckHealthResult> CheckHealth(const sdk::CheckHealthRequest&) const {
    std::string message = "instance " + std::to_string(serial) + " lastUpdated " + std::to_string(lastUpdatedMS);
    return sdk::CheckHealthResult{sdk::HealthStatus::Ok, std::move(message), {}};
  }

  common::Result<sdk::QueryDataResponse> QueryData(const sdk::QueryDataRequest& request) const {
    sdk::QueryDataResponse response;
    for (const sdk::DataQuery& q : request.queries) {
      if (q.json.find("blockQuery") != std::string::npos) {
        log.debug("query blocked");
        blockForever();
      }
      sdk::DataResponse& r = response.responses[q.refId];
      if (q.json.find("failQuery") != std::string::npos) {
        r.error = "query refused";
        continue;
      }
      sdk::Frame frame;
      frame.name = "echo";
      frame.fields.emplace_back("json", sdk::FieldType::String, 1);
      frame.fields.emplace_back("instance", sdk::FieldType::Int64, 1);
      if (!frame.fields[0].values.set(0, std::string_view(q.json)) || !frame.fields[1].values.set(0, serial)) {
        return common::fail("couldn't fill the echo frame");
      }
      r.frames.push_back(std::move(frame));
    }
    return response;
  }

  common::Result<sdk::CallResourceResponse> CallResource(sdk::CallResourceRequest request) const {
    return resources(std::move(request));
  }

  void Dispose() const { log.debug("instance disposed", {{"instance", serial}}); }

  [[noreturn]] static void blockForever() {
    static std::mutex mu;
    static std::condition_variable never;
    std::unique_lock lock(mu);
    for (;;) never.wait(lock);
  }
};

sdk::Router routes() {
  sdk::Router router;
  router.handle("/echo", [](sdk::ResponseWriter& w, const sdk::IncomingRequest& r) {
    w.write(r.method + " " + r.path + " ?" + r.rawQuery + " " + r.body);
  });
  router.handle("/status", [](sdk::ResponseWriter& w, const sdk::IncomingRequest&) {
    w.writeHeader(201);
    w.write(R"({"created":true})");
  });
  router.handle("/throw", [](sdk::ResponseWriter&, const sdk::IncomingRequest&) {
    throw std::runtime_error("handler broke");
  });
  router.handle("/alloc", [](sdk::ResponseWriter&, const sdk::IncomingRequest&) { throw std::bad_alloc(); });
  return router;
}

}  // namespace

int main() {
  const sdk::Logger log = sdk::Logger::toStderr();
  sdk::ServeOptions options;
  if (const char* grace = std::getenv("TEST_PLUGIN_STOP_GRACE_MS")) {
    options.stopGrace = std::chrono::milliseconds(std::atoll(grace));
  }
  auto factory = [log](const sdk::DataSourceInstanceSettings& settings,
                       const sdk::PluginContext&) -> common::Result<sdk::Instance> {
    if (settings.jsonData.find("rejectSettings") != std::string::npos) {
      return common::fail("settings rejected by the test plugin");
    }
    const int64_t serial = ++instancesMade;
    log.debug("instance created", {{"instance", serial}, {"lastUpdated", settings.lastUpdatedMS}});
    return sdk::instanceFrom(std::make_shared<const TestDatasource>(
        TestDatasource{serial, settings.lastUpdatedMS, log, sdk::resourceCallAdapter(routes())}));
  };
  return sdk::serve("zorvik-test-datasource", factory, log, options);
}
