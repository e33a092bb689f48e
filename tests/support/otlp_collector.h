#pragma once
// A stand-in for an OpenTelemetry collector: a real OTLP/gRPC TraceService on a loopback port
// that keeps every span it is sent, for tests to read. It can be told to refuse exports.
//   auto collector = test::OtlpCollector::start();               // 127.0.0.1:<port>
//   env.push_back("GF_INSTANCE_OTLP_ADDRESS=" + (*collector)->address());
//   auto spans = (*collector)->spans();
// Thread-safe: gRPC's threads add under a mutex, tests read copies.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

namespace test {

// One received span, its ids in lower-case hex and its attribute values as text.
struct CollectedSpan {
  std::string traceId, spanId, parentSpanId;  // parentSpanId empty for a root
  std::string name;
  int kind = 0;  // OTLP's numbers: 1 internal, 2 server, 3 client
  bool failed = false;
  std::string statusMessage;
  std::map<std::string, std::string> attributes;
  std::map<std::string, std::string> resource;  // of the batch it came in
};

class OtlpCollector {
 public:
  static common::Result<std::unique_ptr<OtlpCollector>> start();
  ~OtlpCollector();
  OtlpCollector(const OtlpCollector&) = delete;
  OtlpCollector& operator=(const OtlpCollector&) = delete;

  // "127.0.0.1:<port>", as GF_INSTANCE_OTLP_ADDRESS gives it.
  std::string address() const;
  std::vector<CollectedSpan> spans() const;
  // Export calls received, accepted or not.
  size_t exports() const;
  // While on, exports are answered UNAVAILABLE and their spans dropped.
  void setRefusing(bool on);

  struct Impl;

 private:
  explicit OtlpCollector(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace test
