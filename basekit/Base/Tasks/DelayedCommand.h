// DelayedCommand: queues a request on its task once a delay has passed, on a
// one-shot timer of the process reactor. It deletes itself after the timer.
#pragma once

#include <ace/Event_Handler.h>

#include "basekit/Base/Tasks/MethodRequest.h"
#include "basekit/BasekitExport.h"

class BASEKIT_EXPORT DelayedCommand : public ACE_Event_Handler {
 public:
  // Schedules the timer. When that fails the failure is logged and the
  // request is never queued by this object. Once scheduled, the object
  // belongs to the reactor, which may run and delete it at any moment.
  DelayedCommand(MethodRequestPtr& request, Calpeno::CommandPriority priority,
                 const ACE_Time_Value& delay);
  // The same; `scheduled` tells whether the timer was set. When it was not,
  // the caller deletes the object.
  DelayedCommand(MethodRequestPtr& request, Calpeno::CommandPriority priority,
                 const ACE_Time_Value& delay, bool& scheduled);
  DelayedCommand(const DelayedCommand& other);
  DelayedCommand& operator=(const DelayedCommand& other);
  ~DelayedCommand() override;

  int handle_timeout(const ACE_Time_Value& now, const void* act) override;
  int handle_close(ACE_HANDLE handle, ACE_Reactor_Mask mask) override;

 private:
  bool Start(const ACE_Time_Value& delay);

  MethodRequestPtr m_request;
  Calpeno::CommandPriority m_priority;
};
