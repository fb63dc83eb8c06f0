// Timing helpers: the text of a timer's elapsed time, and TimerGuard, which
// logs how long the block that holds it took.
#pragma once

#include <ace/High_Res_Timer.h>
#include <ace/SString.h>
#include <ace/Time_Value.h>

#include "basekit/BasekitExport.h"

class BASEKIT_EXPORT TimerUtils {
 public:
  // The timer's elapsed time as "<seconds>.<milliseconds, three digits> s".
  static ACE_CString timerToString(const ACE_High_Res_Timer& timer);
  // The same text for a time span.
  static ACE_CString timeToString(const ACE_Time_Value& elapsed);
};

class BASEKIT_EXPORT TimerGuard {
 public:
  explicit TimerGuard(const ACE_CString& label);
  TimerGuard(const TimerGuard& other) = default;
  TimerGuard& operator=(const TimerGuard& other) = default;
  // Logs "<label> time: <elapsed> seconds".
  ~TimerGuard();

 private:
  ACE_High_Res_Timer m_timer;
  ACE_CString m_label;
};
