#pragma once
// How a serving process learns it must stop: a one-way event that anything may set, the system's
// termination request included (SIGTERM on Linux; on Windows the console's break, close, logoff and
// shutdown events; an interrupt, Ctrl-C, is ignored on both, as Grafana's own plugins do, since it
// reaches the whole process group of a terminal).
//   StopEvent stop;  StopOnTermination watch(stop);  ...  stop.wait();
// notify() may be called from any thread and from a signal handler; wait() from one thread.

namespace sdk::platform {

class StopEvent {
 public:
  StopEvent();
  ~StopEvent();
  StopEvent(const StopEvent&) = delete;
  StopEvent& operator=(const StopEvent&) = delete;

  bool ok() const;  // false: the system could not make it (errno says why on Linux)
  void notify() const;
  void wait() const;

 private:
  friend class StopOnTermination;
  long long handles_[2];  // a pipe's descriptors on Linux, an event handle on Windows
};

// For as long as it lives, the system's termination request sets `stop`. One at a time.
class StopOnTermination {
 public:
  explicit StopOnTermination(const StopEvent& stop);
  ~StopOnTermination();
  StopOnTermination(const StopOnTermination&) = delete;
  StopOnTermination& operator=(const StopOnTermination&) = delete;
};

// Keeps an interrupt (Ctrl-C in a terminal or console) from ending the process.
void ignoreInterrupt();

}  // namespace sdk::platform
