/*
 * Applies a hook's logging choice when it is installed and its tracing choice on each thread it
 * starts. Install hands ACE a raw pointer and keeps ownership in a list from which nothing is
 * removed, so a hook still in use by a thread stays valid.
 */
#include "soloframe/Framework/ThreadHook.h"

#include <ace/Log_Msg.h>

#include <mutex>
#include <vector>

#include "platform/Log.h"

namespace {

std::mutex installLock;

std::vector<std::unique_ptr<Thread_Hook>>& InstalledHooks() {
  static auto* hooks = new std::vector<std::unique_ptr<Thread_Hook>>;  // lives as long as the threads
  return *hooks;
}

}  // namespace

Thread_Hook::Thread_Hook(bool loggingOn, const std::string& logName, bool traceOn)
    : loggingOn_(loggingOn), logName_(logName), traceOn_(traceOn) {}

Thread_Hook::~Thread_Hook() = default;

ACE_THR_FUNC_RETURN Thread_Hook::start(ACE_THR_FUNC func, void* arg) {
  // ACE_LOG_MSG gives the calling thread's own instance, so the tracing switch must be set here,
  // on the new thread, before func runs.
  ACE_Log_Msg* log = ACE_LOG_MSG;
  if (traceOn_)
    log->start_tracing();
  else
    log->stop_tracing();
  return func(arg);
}

void Thread_Hook::Install(std::unique_ptr<Thread_Hook> hook) {
  if (!hook) return;
  std::lock_guard<std::mutex> guard(installLock);
  Thread_Hook* raw = hook.get();
  if (!raw->LoggingOn()) Platform::SetDebugLogging(false);
  CALPENO_LOG(LM_DEBUG, "Thread_Hook::Install: log %C, logging %C, tracing %C\n", raw->LogName().c_str(),
              raw->LoggingOn() ? "on" : "off", raw->TraceOn() ? "on" : "off");
  InstalledHooks().push_back(std::move(hook));
  ACE_Thread_Hook::thread_hook(raw);
}
