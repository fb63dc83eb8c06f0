/*
 * Manages the life and completion of commands handed to a task. A queued request stays alive
 * through m_self, a counted reference to itself, because the queue stores only its address.
 * Activate starts a request nobody waits for, while Schedule adds a completion record that Wait
 * blocks on. Both go through Queue, and Complete ends the cycle by signalling the record and
 * giving up m_self.
 */
#include "basekit/Base/Tasks/MethodRequest.h"

#include <condition_variable>

#include "basekit/Base/Tasks/DelayedCommand.h"
#include "platform/Log.h"

// The completion record of a scheduled request: signalled once by the worker
// (or by a discard); waiters block until then. Destroying a record waits for
// its signal and for every waiter to have left.
class CompletionRecord {
 public:
  ~CompletionRecord() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [this] { return m_ready != 0 && m_waiters == 0; });
  }
  void Signal() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ready = 1;
    m_changed.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    ++m_waiters;
    m_changed.wait(lock, [this] { return m_ready != 0; });
    --m_waiters;
    // Wakes a destructor that may be waiting for the last waiter to leave.
    m_changed.notify_all();
  }
  bool IsSignalled() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ready != 0;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  int m_ready = 0;
  int m_waiters = 0;
};

MethodRequest::MethodRequest() = default;

MethodRequest::~MethodRequest() {
  CompletionRecord* record;
  {
    std::lock_guard<std::mutex> lock(m_stateLock);
    record = m_record;
    m_record = nullptr;
  }
  // Blocks until the record is signalled, so a scheduled request must be completed before its last
  // reference goes.
  delete record;
  // m_self is empty here: a request is only destroyed once the last
  // reference, its own included, has gone.
}

void MethodRequest::Activate(Calpeno::auto_ptr<MethodRequest> request,
                             Calpeno::CommandPriority priority, const ACE_Time_Value& delay) {
  if (!request.get()) return;
  // Local reference that keeps the request alive through Queue, even if a worker completes it
  // meanwhile.
  MethodRequestPtr self(request.release());
  {
    std::lock_guard<std::mutex> lock(self->m_stateLock);
    self->m_self = self;
  }
  Queue(self, priority, delay);
}

void MethodRequest::Schedule(MethodRequestPtr request, Calpeno::CommandPriority priority,
                             const ACE_Time_Value& delay) {
  MethodRequest* target = request.get();
  if (!target) return;
  // A previous run must have completed before its record is replaced.
  CompletionRecord* previous;
  {
    std::lock_guard<std::mutex> lock(target->m_stateLock);
    previous = target->m_record;
  }
  // Waits outside m_stateLock, since Complete needs that lock to signal. A request must therefore
  // not schedule itself from its own run: it would wait for its own end.
  if (previous) previous->Wait();
  {
    std::lock_guard<std::mutex> lock(target->m_stateLock);
    target->m_self = request;
    target->m_record = new CompletionRecord;
  }
  delete previous;
  Queue(request, priority, delay);
}

void MethodRequest::ScheduleAndWait(MethodRequestPtr request, Calpeno::CommandPriority priority) {
  if (!request.get()) return;
  Schedule(request, priority, ACE_Time_Value::zero);
  request->Wait();
}

void MethodRequest::Queue(MethodRequestPtr& self, Calpeno::CommandPriority priority,
                          const ACE_Time_Value& delay) {
  ActiveObj* task = self->GetpActiveObject();
  if (!task) {
    CALPENO_LOG(LM_CRITICAL, "MethodRequest::Queue: command %C has no task to run on.\n",
                self->Description());
    // Also drops m_self; the caller's reference still holds the request until it returns.
    Discard(self.get());
    return;
  }
  if (delay == ACE_Time_Value::zero) {
    task->insert(*self, priority);
    return;
  }
  bool scheduled = false;
  DelayedCommand* delayed = new DelayedCommand(self, priority, delay, scheduled);
  if (!scheduled) {
    // The command can never run: complete it, so that no waiter hangs.
    delete delayed;
    Discard(self.get());
  }
}

void MethodRequest::Discard(MethodRequest* request) {
  // Takes over the self reference, so the request may be destroyed on return; a caller that needs
  // it afterwards must hold its own reference.
  MethodRequestPtr last;
  request->Complete(last);
}

void MethodRequest::Complete(MethodRequestPtr& last) {
  std::lock_guard<std::mutex> lock(m_stateLock);
  if (m_record) m_record->Signal();
  // Clearing m_self alone could delete the request while its m_stateLock is held. With one
  // reference left, the count goes from 1 to 2 here, back to 1 on the next line, and to 0 only
  // when the caller drops last.
  last = m_self;
  m_self = MethodRequestPtr();
}

int MethodRequest::Reactivate(Calpeno::CommandPriority priority, const ACE_Time_Value& delay) {
  MethodRequestPtr self;
  {
    std::lock_guard<std::mutex> lock(m_stateLock);
    // No self reference means the request is not active or has already completed, so it cannot be
    // queued again.
    if (!m_self.get()) return -1;
    self = m_self;
    // Set before queuing, and read by the worker after Execute_i to decide that the request must
    // stay alive.
    m_reactivated = true;
  }
  Queue(self, priority, delay);
  return 0;
}

int MethodRequest::Execute() { return Execute_i(); }

int MethodRequest::Wait() {
  CompletionRecord* record;
  {
    std::lock_guard<std::mutex> lock(m_stateLock);
    record = m_record;
  }
  // Requests started only through Activate have no record, so there is nothing to wait for;
  // IsCompleted reports them as completed.
  if (!record) return -1;
  record->Wait();
  return 0;
}

// Wakes the waiters early but keeps m_self, so the request stays alive. Signalling again later
// changes nothing.
void MethodRequest::SetReady() {
  std::lock_guard<std::mutex> lock(m_stateLock);
  if (m_record) m_record->Signal();
}

bool MethodRequest::IsCompleted() {
  std::lock_guard<std::mutex> lock(m_stateLock);
  return !m_record || m_record->IsSignalled();
}

MethodRequestPtr MethodRequest::Self() {
  std::lock_guard<std::mutex> lock(m_stateLock);
  return m_self;
}

// Moves the self reference to the caller without signalling the record, unlike Complete.
void MethodRequest::Release(MethodRequestPtr& target) {
  std::lock_guard<std::mutex> lock(m_stateLock);
  target = m_self;
  m_self = MethodRequestPtr();
}

bool MethodRequest::TakeReactivated() {
  std::lock_guard<std::mutex> lock(m_stateLock);
  // Read and cleared under one lock, so a mark is reported once.
  const bool reactivated = m_reactivated;
  m_reactivated = false;
  return reactivated;
}

void MethodRequest::ClearReactivated() {
  std::lock_guard<std::mutex> lock(m_stateLock);
  m_reactivated = false;
}
