// The system layer, on whichever system the tree is built for (Linux natively, Windows under
// wine): the figures the metrics report, the stop event serving waits on, the loopback port
// probe, the error texts shown to users, and the aligned page blocks of large results.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "sdk/platform/addresses.h"
#include "sdk/platform/listener.h"
#include "sdk/platform/pages.h"
#include "sdk/platform/process_stats.h"
#include "sdk/platform/stop_event.h"
#include "sdk/platform/system_errors.h"
#include "sdk/platform/unicode_case.h"

namespace sdk::platform {
namespace {

TEST(ProcessStats, CountsThisProcesssMemoryHandlesAndThreads) {
  const ProcessStats before = readProcessStats();
  ASSERT_TRUE(before.residentBytes && before.threads);
  EXPECT_GT(*before.residentBytes, 1 << 20);
  // Left out where the system does not count them (wine counts no handles).
  if (before.openDescriptors) {
    EXPECT_GE(*before.openDescriptors, 1);
  }

  std::atomic<bool> done{false};
  std::thread other([&] {
    while (!done) std::this_thread::yield();
  });
  const ProcessStats during = readProcessStats();
  done = true;
  other.join();
  ASSERT_TRUE(during.threads);
  // Linux counts exactly one more; Windows may start a thread pool's helper with the first thread.
  EXPECT_GT(*during.threads, *before.threads);
  EXPECT_LT(*during.threads, *before.threads + 8) << "only this process's threads count";
}

TEST(StopEvent, AWaitReturnsOnceAnotherThreadNotifiesEvenBeforeTheWait) {
  StopEvent stop;
  ASSERT_TRUE(stop.ok());
  std::thread notifier([&] { stop.notify(); });
  stop.wait();
  notifier.join();
  stop.notify();  // again: stays set, never blocks the notifier
  stop.wait();
}

TEST(Listener, AProbedPortIsGivenBackAtOnce) {
  // The probe's own socket is closed before it returns, so a port it finds free stays free for
  // the listener that follows it.
  int port = 0;
  std::string error;
  for (int p = 20000; p < 20100 && port == 0; ++p) {
    if (loopbackPortFree(p, error)) port = p;
  }
  ASSERT_NE(port, 0) << error;
  EXPECT_TRUE(loopbackPortFree(port, error)) << error;
  EXPECT_TRUE(error.empty());
}

TEST(SystemErrors, ConnectionErrorsReadAsTheGnuCLibraryWritesThem) {
  const struct {
    int err;
    const char* text;
  } cases[] = {
      {ECONNREFUSED, "Connection refused"},  {ECONNRESET, "Connection reset by peer"},
      {ETIMEDOUT, "Connection timed out"},   {ENETUNREACH, "Network is unreachable"},
      {EHOSTUNREACH, "No route to host"},    {EADDRNOTAVAIL, "Cannot assign requested address"},
      {ECONNABORTED, "Software caused connection abort"},
  };
  for (const auto& c : cases) {
    const char* text = errnoDescription(c.err);
    ASSERT_NE(text, nullptr) << c.text;
    EXPECT_STREQ(text, c.text);
    EXPECT_EQ(errnoFromSocketError(c.err), c.err) << "an errno value stays itself";
  }
}

TEST(Addresses, ReadsBothFamiliesAndRefusesNames) {
  std::array<unsigned char, 4> v4{};
  std::array<unsigned char, 16> v6{};
  ASSERT_TRUE(parseIpv4("127.0.0.1", v4));
  EXPECT_EQ(v4, (std::array<unsigned char, 4>{127, 0, 0, 1}));
  ASSERT_TRUE(parseIpv6("::1", v6));
  EXPECT_EQ(v6[15], 1);
  EXPECT_FALSE(parseIpv4("localhost", v4));
  EXPECT_FALSE(parseIpv6("127.0.0.1", v6));
}

TEST(Pages, AnAlignedBlockStartsOnTheAlignmentIsZeroedAndWritable) {
  constexpr size_t kAlign = size_t{2} << 20;
  constexpr size_t kBytes = size_t{6} << 20;
  for (int i = 0; i < 3; ++i) {
    auto* p = static_cast<unsigned char*>(mapAlignedPages(kBytes, kAlign));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % kAlign, 0u);
    EXPECT_EQ(p[0] | p[kBytes / 2] | p[kBytes - 1], 0);
    std::memset(p, 0x5a, kBytes);
    adviseHugePages(p, kBytes);
    unmapPages(p, kBytes);
  }
}

TEST(UnicodeCase, TitleCaseOutsideAscii) {
  EXPECT_EQ(toTitleCase(U'é'), U'É');
  EXPECT_EQ(toTitleCase(U'я'), U'Я');
  EXPECT_EQ(toTitleCase(U'中'), U'中') << "no case: itself";
  EXPECT_EQ(toTitleCase(0xD800), 0xD800u) << "a surrogate is no character";
}

}  // namespace
}  // namespace sdk::platform
