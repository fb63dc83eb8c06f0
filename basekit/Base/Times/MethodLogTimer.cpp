/*
 * Logs the begin of a block on construction and its end on destruction; only a timed object reads
 * the clock, once at each end, and reports the difference.
 */
#include "basekit/Base/Times/MethodLogTimer.h"

#include <chrono>

#include "platform/Log.h"

uint32_t MethodLogTimer::TickCount() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

MethodLogTimer::MethodLogTimer(const char* label, bool timed)
    : m_label(label ? label : ""), m_timed(timed), m_startTick(0) {
  CALPENO_LOG(LM_DEBUG, "MethodLogTimer::MethodLogTimer: %C - Begin\n", m_label);
  if (m_timed) m_startTick = TickCount();
}

MethodLogTimer::~MethodLogTimer() {
  if (m_timed) {
    // Unsigned subtraction: a start of 4294967290 and an end of 10 give 16 ms, logged as 0.016.
    const uint32_t elapsed = TickCount() - m_startTick;  // right across a wrap
    CALPENO_LOG(LM_DEBUG, "MethodLogTimer::~MethodLogTimer: %C - End (%d.%03d)\n", m_label,
                static_cast<int>(elapsed / 1000), static_cast<int>(elapsed % 1000));
  } else {
    CALPENO_LOG(LM_DEBUG, "MethodLogTimer::~MethodLogTimer: %C - End\n", m_label);
  }
}
