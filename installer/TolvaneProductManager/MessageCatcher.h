// The host's message catcher: hands an event from any thread to the thread
// that created the catcher, where it is published on the observer bus as an
// event of the catcher. A user registers an event number, observes the
// catcher for it and posts it from wherever it is (a timer, a connection's
// thread); the number then arrives on the creating thread.
//
// MessageCatcherBase is what a host may give instead of the default;
// MessageCatcher is the default, over the host user-interface queue of the
// platform: the host's main loop watches Descriptor() and calls Dispatch()
// when it is readable. Posting may be done from any thread; Initialize,
// Dispatch, Destroy and destruction belong to the creating thread. The data
// posted stays alive until its event has been published; an observer may
// use it only during the notification.
#pragma once

#include <atomic>
#include <memory>

#include "basekit/Base/Tasks/Observer.h"
#include "installer/InstallerExport.h"
#include "platform/UiThreadQueue.h"

class TAVIOINSTALLER_EXPORT MessageCatcherBase : public Observable {
 public:
  MessageCatcherBase() : Observable("MessageCatcher") {}
  virtual bool Initialize() = 0;
  // A number of its own for the caller's events (never 0).
  virtual unsigned RegisterEvent() = 0;
  virtual void PostToOriginalThread(unsigned eventNumber, std::shared_ptr<void> data = nullptr) = 0;
  // Stops publishing; what is posted afterwards is dropped.
  virtual void Destroy() = 0;
};

class TAVIOINSTALLER_EXPORT MessageCatcher : public MessageCatcherBase {
 public:
  MessageCatcher();
  ~MessageCatcher() override;

  bool Initialize() override;
  unsigned RegisterEvent() override;
  void PostToOriginalThread(unsigned eventNumber, std::shared_ptr<void> data = nullptr) override;
  void Destroy() override;

  int Descriptor() const { return queue_.Descriptor(); }
  size_t Dispatch() { return queue_.Dispatch(); }
  size_t WaitAndDispatch(int timeoutMs) { return queue_.WaitAndDispatch(timeoutMs); }

 private:
  Platform::UiThreadQueue queue_;
  std::atomic<unsigned> nextEvent_{1};
  std::atomic<bool> destroyed_{false};
};
