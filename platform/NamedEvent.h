// Named events shared between processes: manual-reset (stays signalled until
// reset) or auto-reset (one waiter consumes the signal), created or opened by
// name, as a supervisor and the processes it watches use them.
//
// An event lives in a small POSIX shared-memory object that only its owner
// may open (mode 0600): an object of another user, or one that others may
// open, is refused. A name beginning "Global\" is machine-wide; any other
// name is private to the user. The event exists while any process holds it
// open, like the events of the original platform: once the last holder has
// closed it (or died) the next opener starts afresh.
//
// For a reactor, NotificationDescriptor gives a descriptor that turns
// readable each time the event is signalled (a watcher thread does the
// waiting); read it empty with ConsumeNotification.
//
// The environment variable CALPENO_NAMED_EVENT_SCOPE, when set, is added to
// every object name, so that test runs do not meet each other's events.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/Export.h"

namespace Platform {

class PLATFORM_EXPORT NamedEvent {
 public:
  enum class ResetMode { Manual, Auto };

  // Creates the event, or opens the existing one, whose reset mode and state
  // then stay as they are. Throws std::runtime_error naming what failed.
  NamedEvent(const std::string& name, ResetMode mode, bool initiallySignalled);
  ~NamedEvent();

  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

  // 0 on success, -1 on failure.
  int Signal();
  int Reset();
  // Releases the current waiters (all of them for a manual-reset event, one
  // for an auto-reset event) and leaves the event not signalled.
  int Pulse();

  // Waits until the event is signalled (consuming the signal of an auto-reset
  // event); timeoutMs < 0 waits without limit. False on timeout.
  bool Wait(int timeoutMs);
  bool IsSignalled() const;

  // A descriptor that turns readable each time the event is signalled; -1
  // when it cannot be set up. For an auto-reset event the watcher consumes
  // the signal, as a waiter would.
  int NotificationDescriptor();
  void ConsumeNotification();

  ResetMode Mode() const;
  const std::string& Name() const { return name_; }

  // The shared-memory object that holds the event of this name.
  static std::string ObjectName(const std::string& name);

 private:
  struct State;
  void StopWatcher();
  void Watch();

  std::string name_;
  std::string objectName_;
  int fd_ = -1;
  State* state_ = nullptr;

  std::mutex watcherLock_;
  int notifyFd_ = -1;
  std::thread watcher_;
  std::atomic<bool> stopWatcher_{false};
};

}  // namespace Platform
