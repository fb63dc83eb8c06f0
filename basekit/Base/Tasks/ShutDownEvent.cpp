/*
 * Ends the reactor's event loop on a stop event or a restart timer, then limits how long the
 * host's shutdown may take. The constructor registers both sources with the reactor, and their
 * callbacks do little more than end the loop. After that ShutDown withdraws them and can start a
 * countdown thread, which ends the process unless the graceful flag is set in time.
 */
#include "basekit/Base/Tasks/ShutDownEvent.h"

#include <ace/OS_NS_unistd.h>
#include <ace/Reactor.h>

#include <cstdio>
#include <system_error>

#include "basekit/Base/Tasks/Internals/ProcessReactor.h"
#include "platform/Log.h"

ShutDownEvent::ShutDownEvent(const ACE_Time_Value& restartTime, int exitDelay)
    : m_exitDelay(exitDelay), m_eventName("Global\\CalpenoAllStop") {
  CALPENO_LOG(LM_DEBUG, "ShutDownEvent::ShutDownEvent: Shutdown event created for %C.\n",
              m_eventName.c_str());
  m_event.reset(new Common::NamedEvent(m_eventName));
  ACE_Reactor* reactor = ACE_Reactor::instance();
  if (restartTime != ACE_Time_Value::zero) reactor->schedule_timer(this, nullptr, restartTime);
  const ACE_HANDLE handle = m_event->handle();
  if (handle == ACE_INVALID_HANDLE ||
      reactor->register_handler(handle, this, ACE_Event_Handler::READ_MASK) == -1) {
    CALPENO_LOG(LM_ERROR, "%m\tevent handler cannot be added to Reactor\n");
  } else {
    m_registered = true;
  }
}

// Unregistering comes first, while the event and its handle still exist. The join is needed
// because destroying a joinable std::thread terminates the process.
ShutDownEvent::~ShutDownEvent() {
  unregister();
  if (m_exitThread.joinable()) m_exitThread.join();
}

void ShutDownEvent::unregister() {
  ACE_Reactor* reactor = Calpeno::Internals::ReactorForCleanUp();
  if (!reactor) return;
  reactor->cancel_timer(this);
  if (m_registered) {
    reactor->remove_handler(m_event->handle(),
                            ACE_Event_Handler::READ_MASK | ACE_Event_Handler::DONT_CALL);
    m_registered = false;
  }
}

ACE_HANDLE ShutDownEvent::get_handle() const { return m_event->handle(); }

// Returning 0 keeps the handler registered. The 1 from handle_signal is not passed on, since a
// positive result makes the reactor call the handler again.
int ShutDownEvent::handle_input(ACE_HANDLE) {
  m_event->consume();
  handle_signal(0);
  return 0;
}

int ShutDownEvent::handle_signal(int, siginfo_t*, ucontext_t*) {
  CALPENO_LOG(LM_DEBUG, "ShutDownEvent::handle_signal: Event %C was received.\n",
              m_eventName.c_str());
  ACE_Reactor::instance()->end_reactor_event_loop();
  return 1;
}

int ShutDownEvent::handle_timeout(const ACE_Time_Value&, const void*) {
  CALPENO_LOG_ID(1124, LM_SHUTDOWN,
                 "ShutDownEvent::handle_timeout: TavioServer is being automatically restarted\n");
  m_automatedShutdown = true;
  ACE_Reactor::instance()->end_reactor_event_loop();
  return 1;
}

void ShutDownEvent::ShutDown() {
  unregister();
  // A second call finds the thread joinable and starts no second countdown.
  if (m_exitDelay != 0 && !m_exitThread.joinable()) {
    try {
      m_exitThread = std::thread(&ShutDownEvent::ExitProcess, this);
    } catch (const std::system_error& e) {
      CALPENO_LOG(LM_ERROR, "ShutDownEvent::ShutDown: cannot start the exit countdown: %C\n", e.what());
    }
  }
}

void ShutDownEvent::ExitProcess(ShutDownEvent* self) {
  CALPENO_LOG_ID(1120, LM_WARNING,
                 "ShutDownEvent::ExitProcess: Restarter shutting down in %d seconds!\n",
                 self->m_exitDelay);
  // Half-second steps let the thread notice the flag early: a delay of 10 gives 20 steps, or 10
  // seconds, and the sleep after the loop adds one more.
  for (int i = 0; i < 2 * self->m_exitDelay; ++i) {
    ACE_OS::sleep(ACE_Time_Value(0, 500000));
    if (self->m_graceful) return;
  }
  CALPENO_LOG_ID(1122, LM_ERROR,
                 "ShutDownEvent::ExitProcess: Restarter shutting down with exit(-1)!\n");
  ACE_OS::sleep(1);
  // The host's own shutdown is still running on other threads: end the
  // process without running exit handlers underneath it.
  std::fflush(nullptr);
  // _exit does not flush stdio buffers, hence the fflush before it.
  ACE_OS::_exit(-1);
}
