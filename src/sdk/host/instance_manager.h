#pragma once
// The instance cache and the three call kinds that go through it. One instance per data source
// (and tenant), made by the factory on the first call that needs it and made again when the call
// carries a different settings time (lastUpdatedMS) or Grafana configuration. Calls already
// running keep the instance they started with; a superseded instance is disposed after its last
// call returns.
//   sdk::InstanceManager instances(factory);
//   sdk::CallResult<sdk::CheckHealthResult> r = sdk::checkHealth(instances, std::move(request), tenantId);
// Thread-safe; `mu_` guards `entries_` and is never held while a factory, handler or Dispose runs.

#include <cstdint>
#include <expected>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/error.h"
#include "sdk/host/instance.h"

namespace sdk {

class InstanceManager {
 public:
  explicit InstanceManager(InstanceFactory factory);
  InstanceManager(const InstanceManager&) = delete;
  InstanceManager& operator=(const InstanceManager&) = delete;

  // The instance for the call's data source, cached or made now. Concurrent first calls for one
  // data source run the factory once and share its outcome; a failure is not cached.
  common::Result<std::shared_ptr<const Instance>> get(const PluginContext& context, std::string_view tenantId = {});

 private:
  using Outcome = common::Result<std::shared_ptr<const Instance>>;
  struct Creation {  // a factory run in progress
    int64_t lastUpdatedMS;
    std::map<std::string, std::string> grafanaConfig;
    std::shared_future<Outcome> outcome;
  };
  struct Entry {
    std::shared_ptr<const Instance> instance;  // null until a factory run succeeds
    int64_t lastUpdatedMS = 0;
    std::map<std::string, std::string> grafanaConfig;
    std::shared_ptr<const Creation> creating;  // set while the factory runs for this key
  };

  Outcome create(const DataSourceInstanceSettings& settings, const PluginContext& context);

  const InstanceFactory factory_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

// How a whole call fails: an instance without the operation answers "unimplemented"; any other
// failure (factory, missing settings, handler error) carries its text.
enum class CallFailure { Failed, Unimplemented };
struct CallError {
  CallFailure kind = CallFailure::Failed;
  std::string message;
};
template <class T>
using CallResult = std::expected<T, CallError>;

// Each call kind through the cache. A factory failure fails data and resource calls with its
// text and answers a health check with ERROR and the text.
CallResult<QueryDataResponse> queryData(InstanceManager& instances, QueryDataRequest request,
                                        std::string_view tenantId);
CallResult<CheckHealthResult> checkHealth(InstanceManager& instances, CheckHealthRequest request,
                                          std::string_view tenantId);
CallResult<CallResourceResponse> callResource(InstanceManager& instances, CallResourceRequest request,
                                              std::string_view tenantId);

}  // namespace sdk
