#include "sdk/platform/stop_event.h"

#include <windows.h>

#include <atomic>

namespace sdk::platform {
namespace {

// The console calls its handler on a thread of its own; the event it sets is process-wide
// because the handler can reach nothing else.
std::atomic<HANDLE> gStopEvent{nullptr};

BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      return TRUE;  // ignored, as SIGINT is on Linux
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      if (HANDLE h = gStopEvent.load(); h != nullptr) {
        SetEvent(h);
        return TRUE;
      }
      return FALSE;
    default:
      return FALSE;
  }
}

HANDLE eventOf(const long long (&handles)[2]) { return reinterpret_cast<HANDLE>(handles[0]); }

}  // namespace

StopEvent::StopEvent() {
  handles_[0] = reinterpret_cast<long long>(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  handles_[1] = 0;
}

StopEvent::~StopEvent() {
  if (HANDLE h = eventOf(handles_); h != nullptr) CloseHandle(h);
}

bool StopEvent::ok() const { return eventOf(handles_) != nullptr; }

void StopEvent::notify() const { SetEvent(eventOf(handles_)); }

void StopEvent::wait() const { WaitForSingleObject(eventOf(handles_), INFINITE); }

StopOnTermination::StopOnTermination(const StopEvent& stop) {
  gStopEvent.store(eventOf(stop.handles_));
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

StopOnTermination::~StopOnTermination() {
  SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  gStopEvent.store(nullptr);
}

void ignoreInterrupt() { SetConsoleCtrlHandler(onConsoleEvent, TRUE); }

}  // namespace sdk::platform
