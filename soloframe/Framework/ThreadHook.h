// The process's ACE thread hook: every thread that ACE starts runs its body
// through it. It carries the session's logging choice: installing a hook
// with logging off turns the libraries' debug, info and notice lines off for
// the whole process (platform/Log.h; warnings and errors are always logged),
// one with logging on leaves that switch as the host set it. Each thread
// started through the hook traces (ACE_Trace) when tracing is on and not
// otherwise. The log name names the session's log in the hook's messages;
// where the log goes is the host's choice.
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
