// MethodLogTimer: logs the begin and the end of a block, with the time it
// took when asked to.
#pragma once

#include <cstdint>

#include "basekit/BasekitExport.h"

class BASEKIT_EXPORT MethodLogTimer {
 public:
  // `label` is not copied: it must outlive the timer.
  MethodLogTimer(const char* label, bool timed);
  ~MethodLogTimer();

  MethodLogTimer(const MethodLogTimer&) = delete;
  MethodLogTimer& operator=(const MethodLogTimer&) = delete;

  // Milliseconds of a monotonic tick counter, wrapping like a 32-bit counter.
  static uint32_t TickCount();

 private:
  const char* m_label;
  bool m_timed;
  uint32_t m_startTick;
};
