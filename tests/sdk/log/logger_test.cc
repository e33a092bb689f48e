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

TEST(Logger, CutsLongMessagesAndTextValuesAfterItsFilters) {
  std::vector<std::string> lines;
  const Logger plain([&](std::string_view l) { lines.emplace_back(l); });
  // Filters run before the cut, so a secret at the very end of a long text is still found; the
  // second filter sees the first one's result.
  const Logger log = plain.filtered([](std::string_view t) {
                            std::string s(t);
                            for (size_t at; (at = s.find("s3cret")) != std::string::npos;) s.replace(at, 6, "***");
                            return s;
                          }).filtered([](std::string_view t) { return "[" + std::string(t) + "]"; });
  const std::string huge = std::string(Logger::kMaxValueBytes, 'x') + "s3cret";
  log.debug(huge, {{"error", common::Error(huge)}, {"count", 3}, {"short", "a s3cret"}});
  plain.debug("plain", {{"value", std::string(Logger::kMaxValueBytes + 10, 'y')}});
  ASSERT_EQ(lines.size(), 2u);

  const std::string& l = lines[0];
  EXPECT_EQ(l.find("s3cret"), std::string::npos) << l.substr(l.size() - 200);
  EXPECT_NE(l.find(R"("count":3,)"), std::string::npos);
  EXPECT_NE(l.find(R"("short":"[a ***]")"), std::string::npos);
  // Message and error: 16 KiB each, the filtered text's head and how much of it was left out.
  // Room is kept for a note with as many digits as the whole size: 3 + 14 + 5 bytes.
  const size_t kept = Logger::kMaxValueBytes - 22;
  const std::string cutValue = "\"[" + std::string(kept - 1, 'x') + "\xE2\x80\xA6 (27 more bytes)\"";
  EXPECT_NE(l.find("\"@message\":" + cutValue), std::string::npos);
  EXPECT_NE(l.find("\"error\":" + cutValue), std::string::npos);
  EXPECT_LT(l.size(), 3 * Logger::kMaxValueBytes);

  // Without a filter texts are only cut; the logger it was made from keeps no filter.
  EXPECT_NE(lines[1].find("\"value\":\"" + std::string(kept, 'y') + "\xE2\x80\xA6 (32 more bytes)\""),
            std::string::npos);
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
