// ServiceBarrier: holds back every worker thread that starts its service loop
// between start() and end(). Workers look for the barrier only once it has
// been created (instance()).
#pragma once

#include <ace/RW_Thread_Mutex.h>

#include <atomic>

#include "basekit/BasekitExport.h"

class BASEKIT_EXPORT ServiceBarrier {
 public:
  static ServiceBarrier* instance();
  // The barrier if it was created, else null; creates nothing.
  static ServiceBarrier* existing() { return m_instance.load(std::memory_order_acquire); }

  void start() { m_lock.acquire_write(); }
  void end() { m_lock.release(); }
  void wait() {
    m_lock.acquire_read();
    m_lock.release();
  }

 private:
  ServiceBarrier() = default;
  ACE_RW_Thread_Mutex m_lock;
  static std::atomic<ServiceBarrier*> m_instance;
};
