#include "dicomkit/Server/DicomScheduler.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "dicomkit/Toolkit/ReceiveLimits.h"
#include "platform/Log.h"

namespace DICOM {

DicomScheduler* DicomScheduler::m_instance = nullptr;
int DicomScheduler::m_numThreads = 1;

namespace {
std::atomic<DicomScheduler*> g_published{nullptr};
}  // namespace

// At exit the workers end after the command they are running, and are
// joined, before the library's and ACE's statics go.
void DicomScheduler::stopAtExit() {
  if (DicomScheduler* scheduler = g_published.load(std::memory_order_acquire)) scheduler->stop(true);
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
    std::atexit(stopAtExit);
  }
  return m_instance;
}

void DicomScheduler::setNumThreads(int threads) { m_numThreads = threads; }

DicomScheduler::DicomScheduler() : ActiveObj("DicomScheduler", 0x4000) {
  // Workers receive data sets that DCMTK walks by recursion: their stacks
  // hold the deepest nesting the toolkit layer lets through.
  const int threads = m_numThreads > 0 ? m_numThreads : 1;
  std::vector<size_t> stacks(static_cast<size_t>(threads), Toolkit::kReceiveThreadStackBytes);
  CALPENO_LOG(LM_DEBUG, "DicomScheduler: Starting up %d threads of %d MB stack.\n", threads,
              static_cast<int>(Toolkit::kReceiveThreadStackBytes >> 20));
  if (activate(THR_NEW_LWP | THR_JOINABLE | THR_INHERIT_SCHED, threads, 0, ACE_DEFAULT_THREAD_PRIORITY, -1, nullptr,
               nullptr, nullptr, stacks.data()) == -1)
    CALPENO_LOG(LM_CRITICAL, "DicomScheduler: cannot start its threads: %m\n");
}

DicomScheduler::~DicomScheduler() = default;

}  // namespace DICOM
