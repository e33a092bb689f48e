#pragma once
// The plugin process's main loop: checks that Grafana started it, listens (Unix socket, else TCP
// on 127.0.0.1), tells Grafana where on stdout, serves the plugin's data-source instances over
// gRPC until Grafana asks it to stop (or SIGTERM), then stops cleanly.
//   int main() { return sdk::serve("zorvik-kql-datasource", factory, sdk::Logger::toStderr()); }
// Call once per process, from the main thread; it blocks while serving.

#include <chrono>
#include <string_view>

#include "sdk/host/call_queue.h"
#include "sdk/host/data.h"
#include "sdk/host/instance.h"
#include "sdk/log/logger.h"

namespace sdk {

struct ServeOptions {
  // A stop request cancels every call in progress or waiting, and then gives them this long to
  // return; calls that still have not returned half as long again later are cut off by ending the
  // process (Grafana kills a plugin that takes more than 2 s to exit).
  std::chrono::milliseconds stopGrace{1000};
  // The largest QueryData answer; queries whose frames would not fit get an error instead (see
  // encodeQueryDataResponse). Values above kMaxResponseBytes count as kMaxResponseBytes.
  size_t maxResponseBytes = kMaxResponseBytes;
  // QueryData calls in progress at once; more wait their turn, up to the queue timeout.
  CallQueueOptions dataCalls = {.maxRunning = 64};
  // The same for CheckHealth and CallResource together, apart so that a burst of data calls
  // never holds up "Save & test" or the query editor.
  CallQueueOptions otherCalls = {.maxRunning = 16};
  // Runs whenever the last call worker of either queue has ended; main gives the memory the
  // calls freed back to the system here.
  std::function<void()> onIdle = {};
};

// Returns the process exit status: 0 after a requested stop, 1 when the process was not started
// by Grafana's plugin client (after printing the client's message on stderr) or serving failed
// (after logging the error at error level). SIGINT is ignored from the start: a Ctrl-C in
// Grafana's terminal must not kill plugins before Grafana stops them.
int serve(std::string_view pluginId, InstanceFactory factory, const Logger& logger, ServeOptions options = {});

}  // namespace sdk
