// The system's termination request sets the stop event while a watch lives, and only then.
#include <gtest/gtest.h>

#include <csignal>

#include "sdk/platform/stop_event.h"

namespace sdk::platform {
namespace {

TEST(StopOnTermination, SigtermSetsTheStopEvent) {
  StopEvent stop;
  ASSERT_TRUE(stop.ok());
  {
    StopOnTermination watch(stop);
    ASSERT_EQ(std::raise(SIGTERM), 0);
    stop.wait();  // returns: the handler notified it
  }
  // Afterwards SIGTERM is handled as it was before.
  std::signal(SIGTERM, SIG_IGN);
  { StopOnTermination again(stop); }
  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  std::signal(SIGTERM, SIG_DFL);
}

}  // namespace
}  // namespace sdk::platform
