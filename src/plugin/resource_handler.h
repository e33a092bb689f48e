#pragma once
// The schema routes Grafana calls as resources: "/events", "/alerts", "/network_events" and
// "/events_all" answer GET with the column schema of one service table as JSON.
//   sdk::Router router; plugin::registerRoutes(router, client, settings, scrubber);
// The handlers only read what they were given; calls run concurrently.

#include <memory>

#include "plugin/client/client.h"
#include "plugin/models/settings.h"
#include "plugin/scrub.h"
#include "sdk/host/router.h"

namespace plugin {

// Adds the four routes, each bound to the client, settings and scrubber of one instance (which
// shows a failed query's message to the caller without secrets and cut to kUserTextLimit).
void registerRoutes(sdk::Router& router, const Client& client, std::shared_ptr<const DatasourceSettings> settings,
                    std::shared_ptr<const Scrubber> scrubber);

}  // namespace plugin
