/*
 * Reactivates a request after a delay, using a one-shot timer on the global reactor. The
 * constructor schedules the timer, handle_timeout reactivates the request, and the -1 it returns
 * leads to handle_close, which deletes the object. A scheduled command must therefore be created
 * with new.
 */
#include "basekit/Base/DelayedCommand.h"

#include <ace/Reactor.h>

#include "platform/Log.h"

DelayedCommand::DelayedCommand(MethodRequestPtr& request, Calpeno::CommandPriority priority,
                               const ACE_Time_Value& delay)
    : m_request(request), m_priority(priority) {
  m_timerId = ACE_Reactor::instance()->schedule_timer(this, nullptr, delay);
  m_scheduled = m_timerId != -1;
  if (!m_scheduled) {
    CALPENO_LOG_ID(1100, LM_CRITICAL,
                   "DelayedCommand::DelayedCommand: Could not schedule timer for command %C.\n",
                   m_request.get() ? m_request->Description() : "");
  }
}

// Takes over the request and priority only; no timer is scheduled for the copy.
DelayedCommand::DelayedCommand(const DelayedCommand& other)
    : ACE_Event_Handler(), m_request(other.m_request), m_priority(other.m_priority) {}

DelayedCommand& DelayedCommand::operator=(const DelayedCommand& other) {
  m_request = other.m_request;
  m_priority = other.m_priority;
  return *this;
}

DelayedCommand::~DelayedCommand() {
  // The last argument keeps the reactor from calling handle_close, which would delete the object a
  // second time.
  if (m_timerId != -1) ACE_Reactor::instance()->cancel_timer(m_timerId, nullptr, 1);
}

int DelayedCommand::handle_timeout(const ACE_Time_Value&, const void*) {
  m_timerId = -1;  // fired: the id may be handed out again
  if (m_request.get()) m_request->Reactivate(m_priority, ACE_Time_Value::zero);
  return -1;  // the reactor drops the timer and calls handle_close
}

int DelayedCommand::handle_close(ACE_HANDLE, ACE_Reactor_Mask) {
  m_timerId = -1;
  delete this;
  return 0;
}
