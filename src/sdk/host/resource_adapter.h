#pragma once
// The resource-call adapter: runs an HTTP-style handler (usually a Router) for each resource call
// and sends what it wrote back as one response.
//   sdk::Router router; router.handle("/events", getEvents);
//   instance.callResource = sdk::resourceCallAdapter(std::move(router));
// The returned function is immutable; concurrent calls each get their own request and writer.

#include <functional>

#include "common/error.h"
#include "sdk/host/resource.h"
#include "sdk/host/router.h"

namespace sdk {

using CallResourceFunction = std::function<common::Result<CallResourceResponse>(CallResourceRequest)>;

CallResourceFunction resourceCallAdapter(ResourceHandler handler);
CallResourceFunction resourceCallAdapter(Router router);

// The request a handler sees: the call's path with a leading "/" and percent escapes decoded,
// the raw query of the call's url, method "GET" when none was named. Fails on a malformed
// percent escape, before any handler runs.
common::Result<IncomingRequest> incomingRequestFrom(CallResourceRequest call);

}  // namespace sdk
