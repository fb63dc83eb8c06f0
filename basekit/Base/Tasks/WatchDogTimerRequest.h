// WatchDogTimerRequest: the request an ActiveObj's watchdog queues. Created
// with a one-shot reactor timer; executing the request cancels the timer.
// When the timer fires first, the task has hung: the process is ended.
#pragma once

#include <ace/Event_Handler.h>

#include "basekit/Base/Tasks/MethodRequest.h"
#include "basekit/BasekitExport.h"

class BASEKIT_EXPORT WatchDogTimerRequest : public MethodRequest, public ACE_Event_Handler {
 public:
  // Exit code of a process ended by the watchdog: a hang is a failure.
  static constexpr int EXIT_CODE = -1;

  WatchDogTimerRequest(ActiveObj* task, int timeoutSeconds);
  // Cancels the timer, so that a request discarded without running never
  // leaves a timer behind.
  ~WatchDogTimerRequest() override;

  ActiveObj* GetpActiveObject() override { return m_task; }
  const char* Description() override { return "WatchDogTimerRequest"; }
  int Execute_i() override;

  int handle_timeout(const ACE_Time_Value& now, const void* act) override;

 private:
  void cancelTimer();

  ActiveObj* m_task;
  ACE_Time_Value m_timeout;
  std::atomic<long> m_timerId{-1};
};
