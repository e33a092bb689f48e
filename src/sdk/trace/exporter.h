#pragma once
// Ended spans on their way to the collector: a bounded queue, emptied in batches by a thread of
// the exporter's own over OTLP/gRPC (TraceService/Export). A full queue drops the newest spans
// and a failed export drops its batch; neither is ever felt by a call, and both are logged at
// debug level (a failed export once until one succeeds again).
//   Exporter e(settings, log);  e.add(std::move(record));  e.flush(500ms);
// Thread-safe: `mu_` guards the queue and the flags; the gRPC stub is used by the thread alone.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "sdk/log/logger.h"
#include "sdk/trace/span.h"
#include "sdk/trace/tracer.h"

namespace sdk::trace {

class Exporter {
 public:
  Exporter(const TracingSettings& settings, Logger log);
  ~Exporter();
  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;

  // Queues a span; drops it when the queue is full. Never blocks on the network.
  void add(std::unique_ptr<SpanRecord> record);
  // Waits until everything queued so far has been sent (or dropped), at most `limit`.
  void flush(std::chrono::milliseconds limit);
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

  struct Channel;  // the gRPC side, kept out of this header

 private:
  void run();

  const TracingSettings settings_;
  const Logger log_;
  std::unique_ptr<Channel> channel_;
  std::mutex mu_;
  std::condition_variable wake_;     // the thread: spans to send, a flush, or the end
  std::condition_variable drained_;  // flushers: a batch went out
  std::deque<std::unique_ptr<SpanRecord>> queue_;
  uint64_t queued_ = 0;    // spans ever queued
  uint64_t finished_ = 0;  // of those, sent or dropped by a failed export
  bool flushing_ = false;
  bool stopping_ = false;
  std::atomic<uint64_t> dropped_{0};
  std::thread thread_;  // last: started once everything above exists
};

}  // namespace sdk::trace
