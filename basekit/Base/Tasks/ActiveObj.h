// ActiveObj: a named worker task that serves a priority queue of commands
// (MethodRequest) with one or more threads.
//
// Commands of a larger priority are served first, commands of equal priority
// in arrival order. Timers (delayed commands, the watchdog) run on the process
// reactor, ACE_Reactor::instance(); the host drives its event loop.
#pragma once

#include <ace/Task.h>
#include <ace/Recursive_Thread_Mutex.h>
#include <ace/SString.h>

#include <atomic>
#include <map>

#include "basekit/BasekitExport.h"

class MethodRequest;

namespace Calpeno {

// Queue priorities of commands: a larger value is served first. Any other
// number may be used as well.
enum CommandPriority {
  NORMAL_PRIORITY = 30,  // ordinary commands and re-activations
  HIGH_PRIORITY = 60,    // the watchdog request and the urgent hang-up
};

}  // namespace Calpeno

class BASEKIT_EXPORT ActiveObj : public ACE_Task<ACE_MT_SYNCH> {
 public:
  typedef std::multimap<ACE_CString, ActiveObj*> SchedulerMap;

  // Queue type of a command queued with any priority but HIGH_PRIORITY
  // (ACE MB_USER), of one queued with HIGH_PRIORITY (ACE MB_PROTO), and of
  // the hang-up message that ends the workers (ACE MB_HANGUP).
  enum { USER_COMMAND = 0x200, PROTOCOL_COMMAND = 2, HANGUP = 0x89 };

  ActiveObj(const char* name, unsigned queueWarningThreshold);
  ~ActiveObj() override;

  ActiveObj(const ActiveObj&) = delete;
  ActiveObj& operator=(const ActiveObj&) = delete;

  // Starts `threads` workers. The thread priority is not applied: Linux
  // threads of the ordinary scheduling class share one priority.
  // 0 on success, -1 on failure, 1 when the task already runs.
  int run(int threads, int threadPriority);

  const char* name() const { return m_name.c_str(); }
  size_t pending() { return msg_queue()->message_count(); }

  // Takes effect for worker threads started afterwards.
  void DisableThreadPriorityBoost() { m_disablePriorityBoost = true; }

  static void SetLoggingEnabled(bool enabled);

  // Ends the workers. Urgent: at once, discarding queued commands (each is
  // signalled as completed without running). Not urgent: after the queued
  // ordinary commands. Waits for the workers to end; always 0.
  virtual int stop(bool urgent);
  virtual void dumpQueue();
  virtual void insert(MethodRequest& request, Calpeno::CommandPriority priority);

  // stop() on every registered task, in name order.
  static void stopAll(bool urgent);
  static SchedulerMap getAllSchedulers();

  // Every `interval` seconds a watchdog request is queued at HIGH_PRIORITY;
  // when the task has not executed it after `timeout` seconds the process ends.
  void ActivateWatchDogTimer(int interval, int timeout);

  // The watchdog tick.
  int handle_timeout(const ACE_Time_Value& now, const void* act) override;

 protected:
  virtual void commandExecuted(MethodRequest& request);
  int svc() override;

 private:
  // Takes every message out of the queue; queued commands are completed
  // without running.
  void discardQueue();
  void cancelTimers();

  ACE_CString m_name;
  // Set by an urgent stop: a command a worker takes from the queue after it
  // is discarded, not run (another worker may still be putting the hang-up
  // back at the head of the queue). Cleared when workers are started.
  std::atomic<bool> m_discarding{false};
  std::atomic<int> m_watchDogTimeout;  // written by the owner, read on the reactor's thread
  unsigned m_queueWarningThreshold;
  bool m_disablePriorityBoost;

  static SchedulerMap m_allSchedulers;
  // Recursive: a command discarded while every task is being stopped may
  // itself create or destroy a task on the same thread.
  static ACE_Recursive_Thread_Mutex m_mutex;
  static std::atomic<bool> m_LoggingEnabled;
};
