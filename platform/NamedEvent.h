// Named events shared between processes: manual-reset (stays signalled until
// reset) or auto-reset (one waiter consumes the signal), created or opened by
// name, as a supervisor and the processes it watches use them.
//
// An event lives in a small file of the runtime folders (RuntimeFolder.h): a
// name beginning "Global\" is machine-wide and lives in the machine folder,
// which only the system's accounts may write (file mode 0660); any other name
// is private to the user and lives in the user's own folder (mode 0600). So
// no other account can create an event's file first. The event exists while
// any process holds it open, like the events of the original platform: once
// the last holder has closed it (or died) the next opener starts afresh.
//
// For a reactor, NotificationDescriptor gives a descriptor that turns
// readable each time the event is signalled (a watcher thread does the
// waiting); read it empty with ConsumeNotification.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/Export.h"
#include "platform/RuntimeFolder.h"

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

  // Where the event of this name lives: its folder's scope and its file.
  static RuntimeScope ObjectScope(const std::string& name);
  static std::string ObjectName(const std::string& name);
  // The file's whole path (the folder is created when missing).
  static std::string ObjectPath(const std::string& name);

 private:
  struct State;
  void StopWatcher();
  void Watch();

  std::string name_;
  RuntimeScope scope_;
  std::string objectName_;
  int fd_ = -1;
  State* state_ = nullptr;

  std::mutex watcherLock_;
  int notifyFd_ = -1;
  std::thread watcher_;
  std::atomic<bool> stopWatcher_{false};
};

}  // namespace Platform
