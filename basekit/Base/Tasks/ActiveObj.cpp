/*
 * Runs named worker tasks whose threads take commands from a priority queue and execute them.
 * insert wraps the address of a request in a message block, and svc unwraps it, runs it under the
 * request's own lock, and then either leaves the request alive or completes it. Stopping works
 * through a hang-up message that each worker puts back for the next one, after which discardQueue
 * empties what is left. Every task is also listed in a static map under one recursive mutex, which
 * stopAll and getAllSchedulers use. The watchdog timer fires on the reactor's thread and feeds the
 * same queue.
 */
#include "basekit/Base/Tasks/ActiveObj.h"

#include <ace/Message_Block.h>
#include <ace/Reactor.h>

#include <chrono>
#include <exception>

#include "basekit/Base/Tasks/Internals/ProcessReactor.h"
#include "basekit/Base/Tasks/MethodRequest.h"
#include "basekit/Base/Tasks/ServiceBarrier.h"
#include "basekit/Base/Tasks/WatchDogTimerRequest.h"
#include "basekit/OS/Processors.h"
#include "platform/Log.h"

ActiveObj::SchedulerMap ActiveObj::m_allSchedulers;
ACE_Recursive_Thread_Mutex ActiveObj::m_mutex;
std::atomic<bool> ActiveObj::m_LoggingEnabled{true};

namespace {

// Counted in bytes, and a command's block is one byte long, so a producer blocks in insert once
// 1,048,576 commands are queued. The low mark is equal, so it resumes as soon as there is room.
const size_t WATER_MARK = 0x100000;

// Must hold before CommandOf is used: a hang-up block carries a null data pointer, not a request.
bool CarriesCommand(const ACE_Message_Block* block) {
  return block->msg_type() == ActiveObj::USER_COMMAND ||
         block->msg_type() == ActiveObj::PROTOCOL_COMMAND;
}

MethodRequest* CommandOf(const ACE_Message_Block* block) {
  return reinterpret_cast<MethodRequest*>(block->base());
}

// The task's queue, with a walk over its blocks under the queue's lock.
class CommandQueue : public ACE_Message_Queue<ACE_MT_SYNCH> {
 public:
  // The visitor runs with the queue's non-recursive lock held, so it must not call back into the
  // queue. The lock also keeps workers from taking a block while it is being visited.
  template <class Visit>
  void ForEach(Visit visit) {
    ACE_GUARD(ACE_Thread_Mutex, guard, this->lock_);
    for (ACE_Message_Block* block = this->head_; block; block = block->next()) visit(block);
  }
};

}  // namespace

// The task enters the map here, before the constructor of a derived class has run. Several tasks
// may share a name, and a null name is stored as an empty one.
ActiveObj::ActiveObj(const char* name, unsigned queueWarningThreshold)
    : ACE_Task<ACE_MT_SYNCH>(nullptr, new CommandQueue),
      m_name(name ? name : ""),
      m_watchDogTimeout(0),
      m_queueWarningThreshold(queueWarningThreshold),
      m_disablePriorityBoost(false) {
  // ACE_Task does not delete a queue that was passed to it unless this flag is set.
  delete_msg_queue_ = true;  // the queue is ours, made above
  msg_queue()->high_water_mark(WATER_MARK);
  msg_queue()->low_water_mark(WATER_MARK);
  ACE_GUARD(ACE_Recursive_Thread_Mutex, guard, m_mutex);
  m_allSchedulers.insert(SchedulerMap::value_type(m_name, this));
}

ActiveObj::~ActiveObj() {
  // Workers still running would wait on a queue that is about to go: stop
  // them first (a task that lives until the process ends is never stopped
  // by its owner).
  if (thr_count() > 0 && !(thr_mgr() && thr_mgr()->task() == this)) stop(true);
  // Repeated here because stop may have been skipped above; a timer left behind would call
  // handle_timeout on a destroyed object.
  cancelTimers();
  // Commands still queued belong to nobody else: complete them, so that no
  // waiter hangs and no request is leaked with the queue.
  discardQueue();
  ACE_GUARD(ACE_Recursive_Thread_Mutex, guard, m_mutex);
  // Names are not unique, so the entry is found by comparing the pointer among all tasks of the
  // same name.
  auto range = m_allSchedulers.equal_range(m_name);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second == this) {
      m_allSchedulers.erase(it);
      return;
    }
  }
  CALPENO_LOG_ID(1102, LM_CRITICAL,
                 "ActiveObj::~ActiveObj: Could not remove %C from the ActiveObj list.\n",
                 m_name.c_str());
}

int ActiveObj::run(int threads, int /*threadPriority*/) {
  CALPENO_LOG(LM_DEBUG, "ActiveObj: Starting up %C with %d threads.\n", m_name.c_str(), threads);
  // Cleared before the threads exist; left over from an earlier urgent stop, it would make the new
  // workers discard every command.
  m_discarding.store(false);
  return activate(THR_NEW_LWP | THR_JOINABLE | THR_INHERIT_SCHED, threads, 0);
}

void ActiveObj::SetLoggingEnabled(bool enabled) { m_LoggingEnabled = enabled; }

void ActiveObj::insert(MethodRequest& request, Calpeno::CommandPriority priority) {
  const ACE_Message_Block::ACE_Message_Type type =
      priority == Calpeno::HIGH_PRIORITY ? PROTOCOL_COMMAND : USER_COMMAND;
  // One byte long, not owning the request: the block only carries its address.
  ACE_Message_Block* block =
      new ACE_Message_Block(1, type, nullptr, reinterpret_cast<const char*>(&request), nullptr,
                            nullptr, static_cast<unsigned long>(priority));
  const size_t count = msg_queue()->message_count();
  // The count excludes the command being added. With a threshold of 1500, the warning appears at
  // 2048, 3072 and so on, not for each insert.
  if (count >= m_queueWarningThreshold && count % 1024 == 0) {
    CALPENO_LOG_ID(1108, LM_CRITICAL, "PERFORMANCE WARNING: %C has %d items in the queue.\n",
                   m_name.c_str(), static_cast<int>(count));
  }
  if (msg_queue()->enqueue_prio(block) == -1) {
    block->release();
    CALPENO_LOG(LM_CRITICAL, "ActiveObj::insert: could not queue command %C on %C.\n",
                request.Description(), m_name.c_str());
    // The request will never reach a worker, so it is completed here to wake its waiters. This
    // comes after the log line because it may destroy the request.
    MethodRequest::Discard(&request);
  }
}

int ActiveObj::svc() {
  // Workers hold back here, before touching the queue, if a barrier exists; commands inserted
  // meanwhile stay queued.
  if (ServiceBarrier* barrier = ServiceBarrier::existing()) barrier->wait();
  if (m_disablePriorityBoost) Calpeno::DisableThreadPriorityBoost();
  CALPENO_LOG_ID(1104, LM_STARTUP, "ActiveObj [%C]: Running.\n", m_name.c_str());

  for (;;) {
    ACE_Message_Block* block = nullptr;
    if (getq(block) == -1) return 0;

    if (CarriesCommand(block)) {
      MethodRequest* request = CommandOf(block);
      // Frees only the block. The request lives on through the reference it holds to itself.
      block->release();
      if (m_discarding.load()) {
        MethodRequest::Discard(request);
        continue;
      }
      if (m_LoggingEnabled)
        CALPENO_LOG(LM_DEBUG, "ActiveObj [%C]: Executing command %C\n", m_name.c_str(),
                    request->Description());
      const auto started = std::chrono::steady_clock::now();
      int result = 1;
      bool failed = false;
      // A request that queues itself again during Execute_i can be taken by another worker at
      // once; this lock makes that worker wait until the current run is finished.
      request->Lock().acquire();
      // Clears the mark before the run, so that TakeReactivated below reports only what happened
      // since this point.
      request->ClearReactivated();
      try {
        result = request->Execute_i();
      } catch (const std::exception& e) {
        failed = true;
        CALPENO_LOG_ID(1106, LM_CRITICAL,
                       "ActiveObj: Exception '%C' caught while executing command %C\n", e.what(),
                       request->Description());
      } catch (const std::exception* e) {
        failed = true;
        CALPENO_LOG_ID(2809, LM_CRITICAL,
                       "ActiveObj: Exception '%C' caught while executing command %C\n",
                       e ? e->what() : "Unknown", request->Description());
      }
      // Called after a caught exception too, and with the request's lock still held.
      commandExecuted(*request);
      if (m_LoggingEnabled) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started);
        CALPENO_LOG(LM_DEBUG, "ActiveObj [%C]: Completed command %C in %d milliseconds\n",
                    m_name.c_str(), request->Description(), static_cast<int>(elapsed.count()));
      }
      // A request that queued itself again stays alive whatever it returned:
      // dropping its self reference now would leave the queue pointing at a
      // deleted request. A request that threw without queuing itself again
      // counts as completed, so that its waiters wake.
      const bool requeued = request->TakeReactivated();
      if (requeued || (result == 1 && !failed)) {
        request->Lock().release();
      } else {
        // Declared before the lock is released and destroyed after it, so if this is the final
        // reference, the request is not deleted while its own lock is held.
        MethodRequestPtr last;
        request->Complete(last);
        request->Lock().release();
      }
      continue;
    }

    if (block->msg_type() == HANGUP) {
      // Put back so that the other workers see it too.
      if (msg_queue()->enqueue_prio(block) == -1) {
        CALPENO_LOG(LM_CRITICAL, "%p\n", "ungetq");
        block->release();
        return -1;
      }
      return 0;
    }
    block->release();
  }
}

int ActiveObj::stop(bool urgent) {
  cancelTimers();
  if (thr_count() == 0) return 0;
  CALPENO_LOG(LM_DEBUG, "ActiveObj: Shutting down %C.\n", m_name.c_str());
  // Set before the hang-up is queued, so that a command taken from then on is discarded instead of
  // run.
  if (urgent) m_discarding.store(true);
  ACE_Message_Block* hangup = new ACE_Message_Block(0, HANGUP, nullptr, nullptr, nullptr, nullptr,
                                                    urgent ? Calpeno::HIGH_PRIORITY
                                                           : Calpeno::NORMAL_PRIORITY);
  if (ungetq(hangup) == -1) {
    hangup->release();
    CALPENO_LOG(LM_CRITICAL, "ActiveObj::stop: could not queue the hang-up for %C.\n",
                m_name.c_str());
    return 0;
  }
  if (thr_mgr() && thr_mgr()->task() == this) {
    // Called from one of our own workers: waiting for ourselves would never end.
    CALPENO_LOG(LM_ERROR, "ActiveObj::stop: %C stopped from its own worker; not waiting.\n",
                m_name.c_str());
    return 0;
  }
  wait();
  // The last worker put the hang-up back as well. Without this, workers started by a later run
  // would meet it and end at once.
  discardQueue();
  return 0;
}

void ActiveObj::discardQueue() {
  ACE_Message_Block* block = nullptr;
  ACE_Time_Value immediately(ACE_Time_Value::zero);
  while (!msg_queue()->is_empty()) {
    // ACE reads this as an absolute time, so zero lies in the past and the call does not block if
    // a worker empties the queue after the is_empty check.
    immediately = ACE_Time_Value::zero;
    if (msg_queue()->dequeue_head(block, &immediately) == -1) break;
    if (CarriesCommand(block)) MethodRequest::Discard(CommandOf(block));
    block->release();
  }
}

void ActiveObj::stopAll(bool urgent) {
  // Held during all the stops, so another thread cannot add or remove a task while the map is
  // walked.
  ACE_GUARD(ACE_Recursive_Thread_Mutex, guard, m_mutex);
  for (auto& entry : m_allSchedulers) entry.second->stop(urgent);
}

// Returns a copy, empty if the lock cannot be taken. The pointers in it do not keep the tasks
// alive.
ActiveObj::SchedulerMap ActiveObj::getAllSchedulers() {
  ACE_GUARD_RETURN(ACE_Recursive_Thread_Mutex, guard, m_mutex, SchedulerMap());
  return m_allSchedulers;
}

void ActiveObj::dumpQueue() {
  int position = 0;
  // The cast holds because the constructor installs a CommandQueue. Commands of HIGH_PRIORITY take
  // the other branch and get no position: with one of them ahead of two ordinary commands, the
  // ordinary ones are numbered 0 and 1.
  static_cast<CommandQueue*>(msg_queue())->ForEach([&](ACE_Message_Block* block) {
    if (block->msg_type() == USER_COMMAND) {
      CALPENO_LOG(LM_DEBUG, "ActiveObj::dumpQueue: Command %C queued in position %d, priority = %d\n",
                  CommandOf(block)->Description(), position++,
                  static_cast<int>(block->msg_priority()));
    } else {
      CALPENO_LOG(LM_DEBUG, "ActiveObj::dumpQueue: Non user command %d, priority = %d\n",
                  static_cast<int>(block->msg_type()), static_cast<int>(block->msg_priority()));
    }
  });
}

void ActiveObj::cancelTimers() {
  if (ACE_Reactor* reactor = Calpeno::Internals::ReactorForCleanUp()) reactor->cancel_timer(this);
}

void ActiveObj::ActivateWatchDogTimer(int interval, int timeout) {
  // Replaces an earlier watchdog, so a second call does not leave two timers running.
  cancelTimers();
  // Set before the timer can fire: the reactor's thread reads it.
  m_watchDogTimeout.store(timeout);
  const ACE_Time_Value period(interval);
  ACE_Reactor::instance()->schedule_timer(this, nullptr, period, period);
}

int ActiveObj::handle_timeout(const ACE_Time_Value&, const void*) {
  // Each tick makes a new request, and Activate takes over its ownership. At HIGH_PRIORITY it
  // passes the waiting ordinary commands, so a long backlog of those does not delay it.
  Calpeno::auto_ptr<MethodRequest> request(new WatchDogTimerRequest(this, m_watchDogTimeout.load()));
  MethodRequest::Activate(request, Calpeno::HIGH_PRIORITY);
  // Zero keeps the repeating timer; -1 would make the reactor drop it.
  return 0;
}

void ActiveObj::commandExecuted(MethodRequest&) {}
