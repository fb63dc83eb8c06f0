// The process's ACE thread hook: every thread that ACE starts runs its body
// through it, so each new thread starts with the session's logging choice.
// With logging off a thread logs warnings and worse only; with tracing on it
// traces (ACE_Trace) as well. The log name names the log these threads write
// to in messages of the hook; where the log goes is the host's choice.
//
// Install replaces the process's hook. A replaced hook is kept for the life
// of the process, since threads started through it may still run inside its
// start(). Install may be called from any thread.
#pragma once

#include <ace/Thread_Hook.h>

#include <memory>
#include <string>

#include "soloframe/Framework/FrameworkExport.h"

class FRAMEWORK_EXPORT Thread_Hook : public ACE_Thread_Hook {
 public:
  Thread_Hook(bool loggingOn, const std::string& logName, bool traceOn);
  ~Thread_Hook() override;

  ACE_THR_FUNC_RETURN start(ACE_THR_FUNC func, void* arg) override;

  bool LoggingOn() const { return loggingOn_; }
  const std::string& LogName() const { return logName_; }
  bool TraceOn() const { return traceOn_; }

  static void Install(std::unique_ptr<Thread_Hook> hook);

 private:
  bool loggingOn_;
  std::string logName_;
  bool traceOn_;
};
