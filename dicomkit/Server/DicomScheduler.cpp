#include "dicomkit/Server/DicomScheduler.h"

#include <ace/Guard_T.h>
#include <ace/Object_Manager.h>
#include <ace/Thread_Mutex.h>

#include <atomic>
#include <mutex>

#include "platform/Log.h"

namespace DICOM {

DicomScheduler* DicomScheduler::m_instance = nullptr;
int DicomScheduler::m_numThreads = 1;

namespace {
std::atomic<DicomScheduler*> g_published{nullptr};
}

DicomScheduler* DicomScheduler::instance() {
  if (DicomScheduler* scheduler = g_published.load(std::memory_order_acquire)) return scheduler;
  // ACE's singleton lock is a fresh lock on every call until ACE::init has
  // run, which a host need not do: the lock is the library's own.
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  if (!m_instance) {
    m_instance = new DicomScheduler;
    g_published.store(m_instance, std::memory_order_release);
  }
  return m_instance;
}

void DicomScheduler::setNumThreads(int threads) { m_numThreads = threads; }

DicomScheduler::DicomScheduler() : ActiveObj("DicomScheduler", 0x4000) { run(m_numThreads, 0); }

DicomScheduler::~DicomScheduler() = default;

}  // namespace DICOM
