#pragma once
// The instance cache and the three call kinds that go through it. One instance per data source
// (and tenant), made by the factory on the first call that needs it and made again when the call
// carries a newer settings time (lastUpdatedMS), or the same time with a different Grafana
// configuration. A call carrying an older settings time than the cached instance's (a request
// sent before the data source was saved) is answered by an instance of its own, made for it and
// never cached, so it cannot throw away the newer one's connections and cache. Calls already
// running keep the instance they started with; a superseded or evicted instance is disposed
// after its last call returns. evictIdle() lets go of the instances no call has used for a while
// (a deleted data source's, or an unused one's), with their caches, clients and connections.
//   sdk::InstanceManager instances(factory);
//   sdk::CallResult<sdk::CheckHealthResult> r = sdk::checkHealth(instances, std::move(request), tenantId);
//   instances.evictIdle();  // now and then
// Thread-safe; `mu_` guards `entries_` and is never held while a factory, handler or Dispose runs.

#include <chrono>
#include <cstdint>
#include <functional>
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

struct InstanceManagerOptions {
  // An instance no call has asked for in this long, and none is using, goes at evictIdle().
  std::chrono::nanoseconds idleAfter = std::chrono::minutes(30);
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

class InstanceManager {
 public:
  explicit InstanceManager(InstanceFactory factory, InstanceManagerOptions options = {});
  InstanceManager(const InstanceManager&) = delete;
  InstanceManager& operator=(const InstanceManager&) = delete;

  // The instance for the call's data source, cached or made now. Concurrent first calls for one
  // data source run the factory once and share its outcome; a failure is not cached.
  common::Result<std::shared_ptr<const Instance>> get(const PluginContext& context, std::string_view tenantId = {});

  // Lets go of every instance idle for options.idleAfter (see above), and forgets data sources
  // whose factory failed as long ago. Says how many cached instances it let go of.
  size_t evictIdle();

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
    std::chrono::steady_clock::time_point lastUsed;  // the last get() for this key
  };

  Outcome create(const DataSourceInstanceSettings& settings, const PluginContext& context);

  const InstanceFactory factory_;
  const InstanceManagerOptions options_;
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
