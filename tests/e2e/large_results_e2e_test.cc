// Results too large to handle whole, through the plugin binary: a response over the message limit,
// a long time series whose wide form would be huge, and a query that runs out of memory. Each
// fails alone: the other queries of the request keep their frames and the plugin keeps serving.

#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e_fixture.h"
#include "support/emulator.h"

namespace e2e {
namespace {

// A results body of the service holding a long time series: `rows` rows of (timestamp, host,
// count), row i at minute i / rowsPerTime and of host i % series.
std::string longSeriesBody(size_t rows, size_t series, size_t rowsPerTime) {
  std::string body = R"({"result":{"meta":[)";
  const char* columns[][3] = {{"timestamp", "DateTime", "datetime"}, {"host", "String", "string"},
                              {"count", "UInt64", "count"}};
  for (size_t c = 0; c < std::size(columns); ++c) {
    body += std::string(c ? "," : "") + R"({"name":")" + columns[c][0] + R"(","type":")" + columns[c][1] +
            R"(","domain_type":")" + columns[c][2] + R"(","domain_description":"","domain_is_array":false,)" +
            R"("domain_internal_type":")" + columns[c][1] + R"(","domain_internal_subtype":""})";
  }
  body += R"(],"data":[)";
  for (size_t i = 0; i < rows; ++i) {
    const int64_t ms = kServiceNowMs - 86'400'000 + static_cast<int64_t>(i / rowsPerTime) * 60'000;
    body += std::string(i ? "," : "") + R"([")" + std::to_string(ms) + R"(","host-)" + std::to_string(i % series) +
            R"(",)" + std::to_string(i % 97) + "]";
  }
  const std::string n = std::to_string(rows);
  body += R"(],"rows":)" + n + R"(,"rows_before_limit_at_least":)" + n +
          R"(,"statistics":{"elapsed":0.01,"rows_read":)" + n + R"(,"bytes_read":1}},"offset":0,"total_count":)" + n +
          R"(,"pagesize":)" + n + "}";
  return body;
}

std::string queryJson(const std::string& text, const std::string& format) {
  return R"({"queryText":")" + text + R"(","resultFormat":")" + format + R"("})";
}

// The peak resident memory of a process, in MiB, from /proc.
long peakMiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6)) / 1024;
  }
  return -1;
}

TEST_F(EndToEnd, AResultTooLargeToSendFailsAloneAndThePluginGoesOn) {
  restartPlugin({"GF_PLUGIN_MAX_RESPONSE_BYTES=100000"});
  sdk::QueryDataRequest request{context(), {}, {}};
  request.queries.push_back(dataQuery("A", queryJson("events | take 2000", "table")));
  request.queries.push_back(dataQuery("B", queryJson("alerts | take 2", "table")));
  auto response = plugin().queryData(request);
  ASSERT_TRUE(response) << response.error().text();

  const sdk::DataResponse& a = response->responses.at("A");
  EXPECT_TRUE(a.frames.empty());
  const std::string prefix = "the result is too large to send to Grafana: ";
  const std::string suffix = " bytes; narrow the query or add a take/limit";
  ASSERT_TRUE(a.error.starts_with(prefix) && a.error.ends_with(suffix)) << a.error;
  const std::string size = a.error.substr(prefix.size(), a.error.size() - prefix.size() - suffix.size());
  EXPECT_GT(std::stoll(size), 100'000) << a.error;
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.errorSource, "plugin");

  const sdk::DataResponse& b = response->responses.at("B");
  EXPECT_EQ(b.error, "");
  ASSERT_EQ(b.frames.size(), 1u);
  EXPECT_EQ(b.frames[0].rows(), 2u);

  auto later = plugin().queryData({context(), {}, {dataQuery("C", queryJson("alerts | take 3", "table"))}});
  ASSERT_TRUE(later) << later.error().text();
  EXPECT_EQ(later->responses.at("C").error, "");
  ASSERT_EQ(later->responses.at("C").frames.size(), 1u);
  EXPECT_EQ(later->responses.at("C").frames[0].rows(), 3u);
}

TEST_F(EndToEnd, ALongSeriesTooWideToConvertComesBackLongWithAWarning) {
  // 10,000 hosts, one row each at its own minute: 10^8 cells once wide.
  constexpr size_t kRows = 10'000;
  service().enqueue(tools::Endpoint::Results, {200, longSeriesBody(kRows, kRows, 1)});
  sdk::QueryDataRequest request{context(), {}, {}};
  request.queries.push_back(dataQuery("A", queryJson("events | take 5", "time_series")));
  const auto start = std::chrono::steady_clock::now();
  auto response = plugin().queryData(request);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(response) << response.error().text();

  const sdk::DataResponse& a = response->responses.at("A");
  EXPECT_EQ(a.error, "");
  ASSERT_EQ(a.frames.size(), 1u);
  const sdk::Frame& frame = a.frames[0];
  EXPECT_EQ(frame.rows(), kRows);
  ASSERT_EQ(frame.fields.size(), 3u);
  ASSERT_TRUE(frame.meta);
  EXPECT_NE(frame.meta->type, sdk::kFrameTypeTimeSeriesWide);
  ASSERT_EQ(frame.meta->notices.size(), 1u);
  EXPECT_EQ(frame.meta->notices[0].severity, sdk::NoticeSeverity::Warning);
  EXPECT_EQ(frame.meta->notices[0].text,
            "the long time series would become 10000 series × 10000 times, more than the limit of 10000000 cells: "
            "returning table format instead");
  // For the report, not a check: the conversion used to take minutes and gigabytes here.
  std::cout << "10,000 series: answered in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms, plugin peak "
            << peakMiB(plugin().pid()) << " MiB\n";
}

TEST_F(EndToEnd, AQueryThatRunsOutOfMemoryFailsAloneAndThePluginGoesOn) {
  // With no practical cell limit the 10^8-cell wide frame is built, and the plugin's address space
  // is capped well below what that takes.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator stops the process when memory is refused, by design";
#endif
  if (!test::emulatorWords().empty()) GTEST_SKIP() << "under an emulator the limit would cap the emulator itself";
  const sdk::PluginContext ctx = context(R"("wideFrameCellLimit":1000000000000)");
  ASSERT_TRUE(plugin().checkHealth({ctx, {}}));  // the instance and its threads exist before the cap
  struct rlimit cap{};
  ASSERT_EQ(::prlimit(plugin().pid(), RLIMIT_AS, nullptr, &cap), 0);
  std::ifstream status("/proc/" + std::to_string(plugin().pid()) + "/status");
  long vmSizeKiB = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmSize:")) vmSizeKiB = std::stol(line.substr(7));
  }
  ASSERT_GT(vmSizeKiB, 0);
  cap.rlim_cur = static_cast<rlim_t>(vmSizeKiB + 400 * 1024) * 1024;  // 400 MiB more
  ASSERT_EQ(::prlimit(plugin().pid(), RLIMIT_AS, &cap, nullptr), 0);

  constexpr size_t kRows = 10'000;
  tools::Answer huge{200, longSeriesBody(kRows, kRows, 1)};
  huge.forQuery = "events | take 5";
  service().enqueue(tools::Endpoint::Results, std::move(huge));
  sdk::QueryDataRequest request{ctx, {}, {}};
  request.queries.push_back(dataQuery("A", queryJson("events | take 5", "time_series")));
  request.queries.push_back(dataQuery("B", queryJson("alerts | take 2", "table")));
  auto response = plugin().queryData(request);
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(response->responses.at("A").error, "out of memory while running the query");
  EXPECT_EQ(response->responses.at("A").status, 500);
  EXPECT_EQ(response->responses.at("A").errorSource, "plugin");
  EXPECT_TRUE(response->responses.at("A").frames.empty());
  EXPECT_EQ(response->responses.at("B").error, "");
  ASSERT_EQ(response->responses.at("B").frames.size(), 1u);
  EXPECT_EQ(response->responses.at("B").frames[0].rows(), 2u);

  auto later = plugin().queryData({ctx, {}, {dataQuery("C", queryJson("alerts | take 3", "table"))}});
  ASSERT_TRUE(later) << later.error().text();
  EXPECT_EQ(later->responses.at("C").error, "");
}

}  // namespace
}  // namespace e2e
