// The console's break event sets the stop event while a watch lives; Ctrl-C never does.
#include <gtest/gtest.h>

#include <windows.h>

#include "sdk/platform/stop_event.h"

namespace sdk::platform {
namespace {

TEST(StopOnTermination, AConsoleBreakSetsTheStopEventAndCtrlCIsIgnored) {
  StopEvent stop;
  ASSERT_TRUE(stop.ok());
  StopOnTermination watch(stop);
  ignoreInterrupt();
  // The console delivers both events on a thread of its own, in the order sent.
  ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
  ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0));
  stop.wait();
}

}  // namespace
}  // namespace sdk::platform
