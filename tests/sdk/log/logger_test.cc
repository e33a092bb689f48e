#include "sdk/log/logger.h"

#include <gtest/gtest.h>

#include <thread>

namespace sdk {
namespace {

using namespace std::chrono;

TEST(Logger, WritesOneSortedJsonLinePerCallAtDebugAndAbove) {
  std::vector<std::string> lines;
  const auto at = sys_days{2025y / 3 / 1} + 10h + 11min + 12s + 123456us;
  Logger log([&](std::string_view l) { lines.emplace_back(l); }, LogLevel::Debug, [&] { return at; });
  log.trace("hidden");
  log.debug("query fields:", {{"request", "a<b"}, {"error", common::Error("boom")}, {"count", 3}});
  log.error("failed to create HTTP client");
  ASSERT_EQ(lines.size(), 2u);
  // The timestamp depends on the machine's zone; compare around it.
  const std::string& l = lines[0];
  EXPECT_TRUE(l.starts_with(R"({"@level":"debug","@message":"query fields:","@timestamp":")")) << l;
  EXPECT_TRUE(l.ends_with(R"(","count":3,"error":"boom","request":"a\u003cb"})" "\n")) << l;
  EXPECT_TRUE(lines[1].starts_with(R"({"@level":"error","@message":"failed to create HTTP client")"));
}

TEST(Logger, FormatsTimestampsWithSixFractionDigitsAndZone) {
  const auto at = sys_days{2025y / 3 / 1} + 10h + 11min + 12s + 123456us;
  EXPECT_EQ(formatLogTimestamp(at, 0), "2025-03-01T10:11:12.123456Z");
  EXPECT_EQ(formatLogTimestamp(at, 3600 + 1800), "2025-03-01T11:41:12.123456+01:30");
  EXPECT_EQ(formatLogTimestamp(at, -5 * 3600), "2025-03-01T05:11:12.123456-05:00");
}

TEST(Logger, KeepsLinesWholeUnderConcurrentWriters) {
  std::string all;
  Logger log([&](std::string_view l) { all.append(l); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] { for (int i = 0; i < 200; ++i) log.debug("line", {{"t", t}, {"i", i}}); });
  for (auto& th : threads) th.join();
  size_t count = 0;
  for (size_t pos = 0; (pos = all.find("{\"@level\"", pos)) != std::string::npos; ++pos) ++count;
  EXPECT_EQ(count, 800u);
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 800);
}

}  // namespace
}  // namespace sdk
