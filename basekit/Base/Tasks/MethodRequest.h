// MethodRequest: a command executed by an ActiveObj.
//
// A request is queued once (Activate: fire and forget; Schedule: with a
// completion record that Wait blocks on) and may queue itself again from its
// own Execute_i with Reactivate, returning 1 so that the worker keeps it
// alive. While queued it holds a shared reference to itself; the worker drops
// it once the command has completed, which deletes the request when nobody
// else holds it.
#pragma once

#include <ace/Recursive_Thread_Mutex.h>
#include <ace/Thread_Mutex.h>
#include <ace/Time_Value.h>

#include <atomic>
#include <mutex>

#include "basekit/Base/Tasks/ActiveObj.h"
#include "basekit/Base/SmartPtr.h"
#include "basekit/BasekitExport.h"

class MethodRequest;
class CompletionRecord;

typedef Calpeno::SmartPtr<MethodRequest, Calpeno::BasicDelete<MethodRequest>, ACE_Thread_Mutex>
    MethodRequestPtr;

class BASEKIT_EXPORT MethodRequest {
 public:
  MethodRequest();
  virtual ~MethodRequest();

  MethodRequest(const MethodRequest&) = delete;
  MethodRequest& operator=(const MethodRequest&) = delete;

  // The task that executes this request.
  virtual ActiveObj* GetpActiveObject() = 0;
  // A name for the log.
  virtual const char* Description() = 0;
  // The command. 1 means the request has queued itself again (Reactivate)
  // and stays alive; any other value completes it.
  virtual int Execute_i() = 0;

  // Fire and forget: the request is owned by the framework from here on.
  static void Activate(Calpeno::auto_ptr<MethodRequest> request,
                       Calpeno::CommandPriority priority,
                       const ACE_Time_Value& delay = ACE_Time_Value::zero);
  // Queues the request with a completion record that Wait blocks on. A
  // previous record is first waited for.
  static void Schedule(MethodRequestPtr request, Calpeno::CommandPriority priority,
                       const ACE_Time_Value& delay = ACE_Time_Value::zero);
  // Schedule without delay, then Wait.
  static void ScheduleAndWait(MethodRequestPtr request, Calpeno::CommandPriority priority);

  // Runs Execute_i on the calling thread.
  int Execute();

  // -1 without completion record (never scheduled, or queued by Activate);
  // else blocks until the request completed and returns 0.
  int Wait();
  // Signals completion; a second signal does nothing.
  void SetReady();
  bool IsCompleted();

  void Cancel() { m_cancelled = true; }
  bool Canceled() const { return m_cancelled; }

 protected:
  // Queues the request again; -1 when it holds no self reference (it is not
  // queued or executing), else 0.
  int Reactivate(Calpeno::CommandPriority priority,
                 const ACE_Time_Value& delay = ACE_Time_Value::zero);

  // Held by the worker while Execute_i runs. Recursive, so that code called
  // from Execute_i may take it again.
  ACE_Recursive_Thread_Mutex& Lock() { return m_executionLock; }
  MethodRequestPtr Self();
  // Moves the self reference into `target`; the request keeps none.
  void Release(MethodRequestPtr& target);

 private:
  friend class ActiveObj;
  friend class DelayedCommand;

  // Queues the request that holds `self` at once or through a timer.
  static void Queue(MethodRequestPtr& self, Calpeno::CommandPriority priority,
                    const ACE_Time_Value& delay);
  // Completes a request that will not run (discarded or unqueueable): the
  // record is signalled and the self reference dropped.
  static void Discard(MethodRequest* request);
  // Signals the record and moves the self reference into `last`, in one step.
  void Complete(MethodRequestPtr& last);
  // Set by Reactivate; read and cleared by the worker around Execute_i.
  bool TakeReactivated();
  void ClearReactivated();

  std::atomic<bool> m_cancelled{false};
  std::mutex m_stateLock;  // guards the record and the self reference
  CompletionRecord* m_record = nullptr;
  MethodRequestPtr m_self;
  bool m_reactivated = false;
  ACE_Recursive_Thread_Mutex m_executionLock;
};
