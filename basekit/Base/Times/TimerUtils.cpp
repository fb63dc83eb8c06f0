/*
 * Turns elapsed times into text with millisecond digits, and lets a guard object time its own life
 * from constructor to destructor and log the result.
 */
#include "basekit/Base/Times/TimerUtils.h"

#include <cstdio>

#include "platform/Log.h"

ACE_CString TimerUtils::timeToString(const ACE_Time_Value& elapsed) {
  const unsigned long long ms = static_cast<unsigned long long>(elapsed.msec());
  char text[48];
  // 1234 ms gives "1.234 s" and 5 ms gives "0.005 s".
  std::snprintf(text, sizeof text, "%u.%03u s", static_cast<unsigned>(ms / 1000),
                static_cast<unsigned>(ms % 1000));
  return ACE_CString(text);
}

ACE_CString TimerUtils::timerToString(const ACE_High_Res_Timer& timer) {
  ACE_Time_Value elapsed;
  timer.elapsed_time(elapsed);
  return timeToString(elapsed);
}

TimerGuard::TimerGuard(const ACE_CString& label) : m_label(label) { m_timer.start(); }

TimerGuard::~TimerGuard() {
  // elapsed_time measures from start to stop, so the stop comes first.
  m_timer.stop();
  CALPENO_LOG(LM_DEBUG, "%C time: %C seconds\n", m_label.c_str(),
              TimerUtils::timerToString(m_timer).c_str());
}
