#pragma once
// A data-source instance as the framework sees it: an opaque object that answers the calls Grafana
// makes for one data source. It is a struct of function objects, so a plugin needs no base class;
// a call whose function is empty is answered "unimplemented".
//
//   struct SampleDatasource {                        // the plugin's own record, immutable
//     common::Result<sdk::QueryDataResponse> QueryData(sdk::QueryDataRequest r) const;
//     common::Result<sdk::CheckHealthResult> CheckHealth(sdk::CheckHealthRequest r) const;
//     common::Result<sdk::CallResourceResponse> CallResource(sdk::CallResourceRequest r) const;
//     void Dispose() const {}
//   };
//   sdk::InstanceFactory factory = [](const sdk::DataSourceInstanceSettings& s, const sdk::PluginContext&)
//       -> common::Result<sdk::Instance> {
//     auto ds = newSampleDatasource(s);              // common::Result<std::shared_ptr<const SampleDatasource>>
//     if (!ds) return std::unexpected(ds.error());
//     return sdk::instanceFrom(*ds);                 // wires whichever of the four operations exist
//   };
//
// Instances are shared by concurrent calls of every kind: their functions must be safe to run at
// the same time (an immutable record behind them is).

#include <functional>
#include <memory>
#include <utility>

#include "common/error.h"
#include "sdk/host/context.h"
#include "sdk/host/data.h"
#include "sdk/host/diagnostics.h"
#include "sdk/host/resource.h"

namespace sdk {

struct Instance {
  // An error fails the whole call; per-query failures belong in the response.
  std::function<common::Result<QueryDataResponse>(QueryDataRequest)> queryData;
  std::function<common::Result<CheckHealthResult>(CheckHealthRequest)> checkHealth;
  std::function<common::Result<CallResourceResponse>(CallResourceRequest)> callResource;
  // Runs once, when the instance has been superseded or evicted and its last call has returned.
  std::function<void()> dispose;
};

// Makes a data-source instance from the settings of the call that needs one. Runs on that call's
// thread, at most once at a time per data source for the instance that is kept; a call carrying
// older settings than the kept instance's gets one of its own, made beside.
using InstanceFactory =
    std::function<common::Result<Instance>(const DataSourceInstanceSettings&, const PluginContext&)>;

// An Instance whose functions call the member functions QueryData, CheckHealth, CallResource and
// Dispose of `impl`, for those that T has; the instance keeps `impl` alive.
template <class T>
Instance instanceFrom(std::shared_ptr<T> impl) {
  Instance in;
  if constexpr (requires(T& t, QueryDataRequest r) { t.QueryData(std::move(r)); }) {
    in.queryData = [impl](QueryDataRequest r) { return impl->QueryData(std::move(r)); };
  }
  if constexpr (requires(T& t, CheckHealthRequest r) { t.CheckHealth(std::move(r)); }) {
    in.checkHealth = [impl](CheckHealthRequest r) { return impl->CheckHealth(std::move(r)); };
  }
  if constexpr (requires(T& t, CallResourceRequest r) { t.CallResource(std::move(r)); }) {
    in.callResource = [impl](CallResourceRequest r) { return impl->CallResource(std::move(r)); };
  }
  if constexpr (requires(T& t) { t.Dispose(); }) {
    in.dispose = [impl] { impl->Dispose(); };
  }
  return in;
}

}  // namespace sdk
