#include "sdk/host/instance_manager.h"

#include <exception>
#include <utility>
#include <vector>

namespace sdk {
namespace {

// Dispose runs when the last holder lets go: the cache when it replaces the instance, or the
// last call still running on it. That keeps running calls safe without a timer.
std::shared_ptr<const Instance> own(Instance instance) {
  return std::shared_ptr<const Instance>(new Instance(std::move(instance)), [](const Instance* in) {
    try {
      if (in->dispose) in->dispose();
    } catch (...) {
      // A failing Dispose must not take the calling thread down; the instance is gone either way.
    }
    delete in;
  });
}

std::string cacheKey(int64_t id, std::string_view tenantId) {
  std::string key = std::to_string(id);
  key += '#';
  key += tenantId;
  return key;
}

CallError failed(std::string message) { return CallError{CallFailure::Failed, std::move(message)}; }
CallError unimplemented() { return CallError{CallFailure::Unimplemented, "unimplemented"}; }

}  // namespace

InstanceManager::InstanceManager(InstanceFactory factory, InstanceManagerOptions options)
    : factory_(std::move(factory)), options_(std::move(options)) {}

size_t InstanceManager::evictIdle() {
  std::vector<std::shared_ptr<const Instance>> released;  // let go of after the lock: Dispose runs unlocked
  {
    std::lock_guard lock(mu_);
    const auto now = options_.now();
    for (auto it = entries_.begin(); it != entries_.end();) {
      Entry& e = it->second;
      // use_count: the cache's own reference alone means no call holds the instance now.
      const bool idle = !e.creating && now - e.lastUsed >= options_.idleAfter &&
                        (!e.instance || e.instance.use_count() == 1);
      if (!idle) {
        ++it;
        continue;
      }
      if (e.instance) released.push_back(std::move(e.instance));
      it = entries_.erase(it);
    }
  }
  return released.size();
}

common::Result<std::shared_ptr<const Instance>> InstanceManager::get(const PluginContext& context,
                                                                       std::string_view tenantId) {
  if (!context.dataSourceInstanceSettings) return common::fail("data source instance settings cannot be nil");
  const DataSourceInstanceSettings& settings = *context.dataSourceInstanceSettings;
  const std::string key = cacheKey(settings.id, tenantId);

  // Bounded in practice: each turn either returns or waits for a factory run that another call
  // started for different settings, and then looks again.
  for (;;) {
    std::shared_ptr<const Creation> running;
    std::shared_ptr<Creation> mine;
    std::promise<Outcome> promise;
    bool stale = false;
    {
      std::lock_guard lock(mu_);
      Entry& e = entries_[key];
      e.lastUsed = options_.now();
      if (e.instance && e.lastUpdatedMS == settings.lastUpdatedMS && e.grafanaConfig == context.grafanaConfig) {
        return e.instance;
      }
      if (e.instance && settings.lastUpdatedMS < e.lastUpdatedMS) {
        stale = true;
      } else if (e.creating) {
        running = e.creating;
      } else {
        mine = std::make_shared<Creation>(
            Creation{settings.lastUpdatedMS, context.grafanaConfig, promise.get_future().share()});
        e.creating = mine;
      }
    }
    // Answered by an instance of its own, disposed once the call is done with it.
    if (stale) return create(settings, context);
    if (running) {
      Outcome outcome = running->outcome.get();
      if (running->lastUpdatedMS == settings.lastUpdatedMS && running->grafanaConfig == context.grafanaConfig) {
        return outcome;
      }
      continue;
    }

    // Whatever happens below, the key must not stay marked as creating, or later calls would
    // wait for a result that never comes.
    Outcome outcome = common::fail("failed to create the data source instance");
    struct Finish {
      InstanceManager& self;
      const std::string& key;
      const std::shared_ptr<Creation>& mine;
      std::promise<Outcome>& promise;
      const Outcome& outcome;
      bool done = false;
      void complete() {
        done = true;
        {
          std::lock_guard lock(self.mu_);
          auto it = self.entries_.find(key);
          if (it != self.entries_.end() && it->second.creating == mine) it->second.creating.reset();
        }
        promise.set_value(outcome);
      }
      ~Finish() {
        if (!done) complete();
      }
    } finish{*this, key, mine, promise, outcome};

    outcome = create(settings, context);
    if (outcome) {
      std::shared_ptr<const Instance> superseded;  // released after the lock, so Dispose runs unlocked
      std::lock_guard lock(mu_);
      Entry& e = entries_[key];
      superseded = std::exchange(e.instance, *outcome);
      e.lastUpdatedMS = settings.lastUpdatedMS;
      e.grafanaConfig = context.grafanaConfig;
    }
    finish.complete();  // before returning: the return may move `outcome` away
    return outcome;
  }
}

InstanceManager::Outcome InstanceManager::create(const DataSourceInstanceSettings& settings,
                                                 const PluginContext& context) {
  // Waiters share this outcome, so an exception must become a value here rather than escape.
  try {
    common::Result<Instance> made = factory_(settings, context);
    if (!made) return std::unexpected(std::move(made.error()));
    return own(std::move(*made));
  } catch (const std::exception& e) {
    return common::fail(std::string("failed to create the data source instance: ") + e.what());
  } catch (...) {
    return common::fail("failed to create the data source instance");
  }
}

namespace {

// Runs one operation of an instance: "unimplemented" when the instance lacks it, its error text
// when it fails.
template <class Request, class Response>
CallResult<Response> run(const Instance& instance,
                         std::function<common::Result<Response>(Request)> Instance::*operation, Request request) {
  const auto& op = instance.*operation;
  if (!op) return std::unexpected(unimplemented());
  auto response = op(std::move(request));
  if (!response) return std::unexpected(failed(response.error().text()));
  return std::move(*response);
}

}  // namespace

CallResult<QueryDataResponse> queryData(InstanceManager& instances, QueryDataRequest request,
                                        std::string_view tenantId) {
  auto instance = instances.get(request.pluginContext, tenantId);
  if (!instance) return std::unexpected(failed(instance.error().text()));
  return run(**instance, &Instance::queryData, std::move(request));
}

CallResult<CheckHealthResult> checkHealth(InstanceManager& instances, CheckHealthRequest request,
                                          std::string_view tenantId) {
  auto instance = instances.get(request.pluginContext, tenantId);
  if (!instance) return CheckHealthResult{HealthStatus::Error, instance.error().text(), {}};
  return run(**instance, &Instance::checkHealth, std::move(request));
}

CallResult<CallResourceResponse> callResource(InstanceManager& instances, CallResourceRequest request,
                                              std::string_view tenantId) {
  auto instance = instances.get(request.pluginContext, tenantId);
  if (!instance) return std::unexpected(failed(instance.error().text()));
  return run(**instance, &Instance::callResource, std::move(request));
}

}  // namespace sdk
