/*
 * Creates the process-wide schedulers and the service barrier on first use and stops the
 * schedulers when the process ends. Each accessor reads an atomic pointer without a lock and, if
 * it is null, checks again under one shared mutex before creating the object, so concurrent first
 * callers get the same one. The exit hook deletes the SimpleScheduler but only stops the
 * CPUScheduler, whose pointer stays valid.
 */
#include <cstdlib>
#include <mutex>

#include "basekit/Base/Tasks/CPUScheduler.h"
#include "basekit/Base/Tasks/ServiceBarrier.h"
#include "basekit/Base/Tasks/SimpleScheduler.h"

namespace {
const unsigned SCHEDULER_WARNING_THRESHOLD = 0x4000;
// A function-local static is initialised on first use, so the accessors can lock it even during
// static initialisation elsewhere.
std::mutex& SingletonLock() {
  static std::mutex lock;
  return lock;
}
// The process-wide schedulers are stopped when the process ends, before the
// services that their workers use (logging, ACE's singletons) are taken down:
// a command still running is let finish, queued ones are dropped. Registered
// once a scheduler exists, so it runs before the destructors of everything
// set up earlier.
void StopSchedulersAtExit();
std::atomic<CPUScheduler*> g_cpuScheduler{nullptr};

// One registration is enough even when the SimpleScheduler is destroyed and created again, because
// the hook looks up the current instance when it runs.
void HookExit() {
  static std::once_flag hooked;
  std::call_once(hooked, [] { std::atexit(&StopSchedulersAtExit); });
}

}  // namespace

std::atomic<CPUScheduler*> CPUScheduler::m_instance{nullptr};
std::atomic<SimpleScheduler*> SimpleScheduler::m_pInstance{nullptr};
std::atomic<ServiceBarrier*> ServiceBarrier::m_instance{nullptr};

CPUScheduler::CPUScheduler() : ActiveObj("CPUScheduler", SCHEDULER_WARNING_THRESHOLD) { run(1, 0); }

CPUScheduler* CPUScheduler::instance() {
  CPUScheduler* scheduler = m_instance.load(std::memory_order_acquire);
  if (!scheduler) {
    std::lock_guard<std::mutex> guard(SingletonLock());
    scheduler = m_instance.load(std::memory_order_relaxed);
    if (!scheduler) {
      scheduler = new CPUScheduler;
      m_instance.store(scheduler, std::memory_order_release);
      g_cpuScheduler = scheduler;
      HookExit();
    }
  }
  return scheduler;
}

SimpleScheduler::SimpleScheduler() : ActiveObj("SimpleScheduler", SCHEDULER_WARNING_THRESHOLD) {
  run(1, 0);
}

SimpleScheduler::~SimpleScheduler() {
  SimpleScheduler* self = this;
  // Clears the pointer only if it still refers to this object; after Destroy it is already null.
  m_pInstance.compare_exchange_strong(self, nullptr);
}

SimpleScheduler* SimpleScheduler::Instance() {
  SimpleScheduler* scheduler = m_pInstance.load(std::memory_order_acquire);
  if (!scheduler) {
    std::lock_guard<std::mutex> guard(SingletonLock());
    scheduler = m_pInstance.load(std::memory_order_relaxed);
    if (!scheduler) {
      scheduler = new SimpleScheduler;
      m_pInstance.store(scheduler, std::memory_order_release);
      HookExit();
    }
  }
  return scheduler;
}

void SimpleScheduler::Destroy() {
  std::lock_guard<std::mutex> guard(SingletonLock());
  // Emptied before stopping, so a concurrent Instance() cannot pick up the task being stopped; it
  // waits for the mutex and then creates a new one.
  SimpleScheduler* scheduler = m_pInstance.exchange(nullptr);
  if (!scheduler) return;
  scheduler->stop(true);
  delete scheduler;
}

ServiceBarrier* ServiceBarrier::instance() {
  ServiceBarrier* barrier = m_instance.load(std::memory_order_acquire);
  if (!barrier) {
    std::lock_guard<std::mutex> guard(SingletonLock());
    barrier = m_instance.load(std::memory_order_relaxed);
    if (!barrier) {
      barrier = new ServiceBarrier;
      m_instance.store(barrier, std::memory_order_release);
    }
  }
  return barrier;
}

namespace {
void StopSchedulersAtExit() {
  SimpleScheduler::Destroy();
  if (CPUScheduler* scheduler = g_cpuScheduler.load()) scheduler->stop(true);
}
}  // namespace
