// ShutDownEvent: lets a supervising program stop a host process. It ends the
// process reactor's event loop when the machine-wide event
// "Global\CalpenoAllStop" is signalled, or when the automatic-restart time has
// passed. Once the loop has ended the host calls ShutDown(), does its own
// shutdown and calls ShutdownGracefully(); when that takes longer than the
// exit delay, the process is ended with exit code -1.
#pragma once

#include <ace/Event_Handler.h>
#include <ace/SString.h>
#include <ace/Time_Value.h>

#include <atomic>
#include <memory>
#include <thread>

#include "basekit/BasekitExport.h"
#include "basekit/NamedEvent.h"

class BASEKIT_EXPORT ShutDownEvent : public ACE_Event_Handler {
 public:
  // restartTime zero: no automatic restart. exitDelay 0: no exit countdown.
  // Throws when the stop event can be neither created nor opened.
  ShutDownEvent(const ACE_Time_Value& restartTime, int exitDelay);
  ~ShutDownEvent() override;

  // The event and the timers are registered with this object's address.
  ShutDownEvent(const ShutDownEvent&) = delete;
  ShutDownEvent& operator=(const ShutDownEvent&) = delete;

  bool isAutomatedShutdown() const { return m_automatedShutdown; }
  void ShutDown();
  void ShutdownGracefully() { m_graceful = true; }

  // The stop event was signalled.
  int handle_signal(int signum, siginfo_t* info = nullptr, ucontext_t* context = nullptr) override;
  // The restart time has passed.
  int handle_timeout(const ACE_Time_Value& now, const void* act) override;
  // The event's descriptor turned readable.
  int handle_input(ACE_HANDLE handle) override;
  ACE_HANDLE get_handle() const override;

 private:
  // The exit countdown, on a thread of its own.
  static void ExitProcess(ShutDownEvent* self);
  void unregister();

  std::atomic<bool> m_automatedShutdown{false};
  std::atomic<bool> m_graceful{false};
  int m_exitDelay;
  std::thread m_exitThread;
  ACE_CString m_eventName;
  std::unique_ptr<Common::NamedEvent> m_event;
  bool m_registered = false;
};
