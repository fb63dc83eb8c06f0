/*
 * Logs how long a scope lasted when the timer is destroyed, measured on the steady clock so that
 * changes of the system time do not distort it.
 */
#include "soloframe/Framework/PerfScopedFunctionTimer.h"

#include "platform/Log.h"

PerfScopedFunctionTimer::~PerfScopedFunctionTimer() {
  if (!Platform::DebugLogging()) return;
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_).count();
  Platform::LogAt(file_ ? file_ : "?", line_, LM_DEBUG, "PerfScopedFunctionTimer: %C took %q us\n",
                  function_ ? function_ : "?", static_cast<long long>(elapsed));
}
