#include "basekit/Base/Tasks/WatchDogTimerRequest.h"

#include <ace/OS_NS_unistd.h>
#include <ace/Reactor.h>

#include <cstdio>

#include "basekit/Base/Tasks/Internals/ProcessReactor.h"
#include "platform/Log.h"

WatchDogTimerRequest::WatchDogTimerRequest(ActiveObj* task, int timeoutSeconds)
    : m_task(task), m_timeout(timeoutSeconds) {
  m_timerId = ACE_Reactor::instance()->schedule_timer(static_cast<ACE_Event_Handler*>(this),
                                                      nullptr, m_timeout);
  if (m_timerId == -1) {
    CALPENO_LOG(LM_ERROR, "WatchDogTimerRequest::WatchDogTimerRequest: could not schedule the watchdog timer for %C.\n",
                m_task ? m_task->name() : "");
  }
}

WatchDogTimerRequest::~WatchDogTimerRequest() { cancelTimer(); }

void WatchDogTimerRequest::cancelTimer() {
  // Never hold a lock of ours while the reactor's lock is taken: the timer
  // call-back runs under the reactor's lock.
  const long id = m_timerId.exchange(-1);
  if (id == -1) return;
  if (ACE_Reactor* reactor = Calpeno::Internals::ReactorForCleanUp()) reactor->cancel_timer(id, nullptr, 1);
}

int WatchDogTimerRequest::Execute_i() {
  cancelTimer();
  return 0;
}

int WatchDogTimerRequest::handle_timeout(const ACE_Time_Value&, const void*) {
  CALPENO_LOG_ID(1128, LM_ERROR,
                 "WatchDogTimerRequest::handle_timeout: No response from %C for %d seconds. "
                 "Exiting the application!!\n",
                 m_task ? m_task->name() : "", static_cast<int>(m_timeout.sec()));
  ACE_OS::sleep(5);
  // The process is hung: end it at once, without running exit handlers that
  // could wait for the hung threads.
  std::fflush(nullptr);
  ACE_OS::_exit(EXIT_CODE);
  return 0;
}
