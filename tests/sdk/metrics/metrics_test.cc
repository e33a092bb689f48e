// The process metrics as Prometheus text: series by label values, cumulative histogram buckets,
// escaped label values.
#include "sdk/metrics/metrics.h"

#include <gtest/gtest.h>

namespace sdk::metrics {
namespace {

using namespace std::chrono_literals;

TEST(Metrics, WritesSeriesByLabelsAndHistogramsWithCumulativeBuckets) {
  auto& calls = counter("grafana_plugin_test_calls_total", "Calls.", {"kind", "status"});
  calls.with({"submit", "200"}).add(2);
  calls.with({"say \"hi\"\\\n", "500"}).add();
  EXPECT_EQ(&counter("grafana_plugin_test_calls_total", "ignored"), &calls) << "one family per name";
  auto& took = histogram("grafana_plugin_test_seconds", "Durations.").with({});
  took.observe(3ms);      // first bucket
  took.observe(5ms);      // a bound belongs to its bucket
  took.observe(2s);       // 2.5
  took.observe(1h);       // above every bound
  gauge("grafana_plugin_test_level", "Level.").with({}).add(-3);

  const std::string text = exposition();
  for (const char* line : {
           "# TYPE grafana_plugin_test_calls_total counter\n",
           "grafana_plugin_test_calls_total{kind=\"submit\",status=\"200\"} 2\n",
           "grafana_plugin_test_calls_total{kind=\"say \\\"hi\\\"\\\\\\n\",status=\"500\"} 1\n",
           "# TYPE grafana_plugin_test_seconds histogram\n",
           "grafana_plugin_test_seconds_bucket{le=\"0.005\"} 2\n",
           "grafana_plugin_test_seconds_bucket{le=\"1\"} 2\n",
           "grafana_plugin_test_seconds_bucket{le=\"2.5\"} 3\n",
           "grafana_plugin_test_seconds_bucket{le=\"300\"} 3\n",
           "grafana_plugin_test_seconds_bucket{le=\"+Inf\"} 4\n",
           "grafana_plugin_test_seconds_count 4\n",
           "grafana_plugin_test_level -3\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin\n" << text;
  }
}

}  // namespace
}  // namespace sdk::metrics
