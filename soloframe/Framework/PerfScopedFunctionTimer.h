// Times a scope: on leaving it, the time it took is logged at debug priority
// with the function's name and the caller's file and line. It changes
// nothing else; the texts must outlive the timer (string literals, __FILE__).
#pragma once

#include <chrono>

#include "soloframe/Framework/FrameworkExport.h"

class FRAMEWORK_EXPORT PerfScopedFunctionTimer {
 public:
  PerfScopedFunctionTimer(const char* function, const char* file, int line)
      : function_(function), file_(file), line_(line), start_(std::chrono::steady_clock::now()) {}
  ~PerfScopedFunctionTimer();
  PerfScopedFunctionTimer(const PerfScopedFunctionTimer&) = delete;
  PerfScopedFunctionTimer& operator=(const PerfScopedFunctionTimer&) = delete;

 private:
  const char* function_;
  const char* file_;
  int line_;
  std::chrono::steady_clock::time_point start_;
};
