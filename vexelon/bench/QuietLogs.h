// The libraries' debug lines would drown a benchmark's tables: only warnings
// and errors are logged, in every thread of the process.
#pragma once

#include <ace/Log_Msg.h>

namespace BenchSupport {

inline void QuietLibraryLogs() {
  ACE_Log_Msg::instance()->priority_mask(LM_WARNING | LM_ERROR | LM_CRITICAL | LM_ALERT | LM_EMERGENCY,
                                         ACE_Log_Msg::PROCESS);
}

}  // namespace BenchSupport
