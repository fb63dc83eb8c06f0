#include "basekit/Base/Tasks/DelayedCommand.h"

#include <ace/Reactor.h>

#include "platform/Log.h"

DelayedCommand::DelayedCommand(MethodRequestPtr& request, Calpeno::CommandPriority priority,
                               const ACE_Time_Value& delay)
    : m_request(request), m_priority(priority) {
  Start(delay);
}

DelayedCommand::DelayedCommand(MethodRequestPtr& request, Calpeno::CommandPriority priority,
                               const ACE_Time_Value& delay, bool& scheduled)
    : m_request(request), m_priority(priority) {
  scheduled = Start(delay);
}

bool DelayedCommand::Start(const ACE_Time_Value& delay) {
  // Nothing of this object may be touched once the timer is set: it can fire
  // on the reactor's thread and delete the object before this call returns.
  const char* description = m_request.get() ? m_request->Description() : "";
  if (ACE_Reactor::instance()->schedule_timer(this, nullptr, delay) != -1) return true;
  CALPENO_LOG_ID(1100, LM_CRITICAL,
                 "DelayedCommand::DelayedCommand: Could not schedule timer for command %C.\n",
                 description);
  return false;
}

DelayedCommand::DelayedCommand(const DelayedCommand& other)
    : ACE_Event_Handler(), m_request(other.m_request), m_priority(other.m_priority) {}

DelayedCommand& DelayedCommand::operator=(const DelayedCommand& other) {
  m_request = other.m_request;
  m_priority = other.m_priority;
  return *this;
}

DelayedCommand::~DelayedCommand() = default;

int DelayedCommand::handle_timeout(const ACE_Time_Value&, const void*) {
  if (m_request.get()) m_request->Reactivate(m_priority, ACE_Time_Value::zero);
  return -1;  // the reactor drops the timer and calls handle_close
}

int DelayedCommand::handle_close(ACE_HANDLE, ACE_Reactor_Mask) {
  delete this;
  return 0;
}
