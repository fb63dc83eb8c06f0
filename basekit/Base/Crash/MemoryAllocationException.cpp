/*
 * Builds an exception whose construction also does the accounting: it logs the memory figures,
 * then raises a process-wide failure count. Raising the count, from the constructor or by a direct
 * call, compares it with the limit and signals the restart event once the limit is passed. The
 * count, the limit and the two stored settings are static atomics, so threads share them without a
 * lock. The code here does not reset the count, so once past the limit each new failure signals
 * again.
 */
#include "basekit/Base/Crash/MemoryAllocationException.h"

#include <ace/OS_NS_unistd.h>

#include <cstdio>

#include "basekit/NamedEvent.h"
#include "basekit/OS/SystemInfo.h"
#include "platform/Log.h"

namespace Calpeno {

std::atomic<unsigned> MemoryAllocationException::s_numberOfAllocationFailures{0};
std::atomic<unsigned> MemoryAllocationException::s_maxAllocationFailures{15};
std::atomic<unsigned> MemoryAllocationException::s_maxRetryOnMemExceptions{3};
std::atomic<unsigned long> MemoryAllocationException::s_requiredBufferLength{0};

MemoryAllocationException::MemoryAllocationException(const char* message, const char* sourceFile,
                                                     int line)
    : m_message(message ? message : "") {
  // Zeroed first, so a figure the query does not fill in is logged as 0.
  SystemInfo::SYSTEMINFOSTRUCT memory{};
  SystemInfo().SystemMemoryInfoEx(&memory);
  CALPENO_LOG_ID(2825, LM_ERROR,
                 "MemoryAllocationException: %C (file %C, line %d). Memory in use: %u%%. "
                 "Physical memory: %u KB total, %u KB free. Paging file: %u KB total, %u KB free. "
                 "Virtual memory: %u KB total, %u KB free.\n",
                 m_message.c_str(), sourceFile ? sourceFile : "", line, memory.memoryLoad,
                 memory.totalPhysicalKB, memory.availablePhysicalKB, memory.totalPageFileKB,
                 memory.availablePageFileKB, memory.totalVirtualKB, memory.availableVirtualKB);
  // Counted after the log entry, so the memory figures come before any restart message.
  IncrementGlobalAllocationFailures();
}

// Copying neither logs nor counts, so an exception copied while it is thrown or caught stays one
// failure.
MemoryAllocationException::MemoryAllocationException(const MemoryAllocationException& other)
    : std::exception(other), m_message(other.m_message) {}

MemoryAllocationException& MemoryAllocationException::operator=(
    const MemoryAllocationException& other) {
  m_message = other.m_message;
  return *this;
}

MemoryAllocationException::~MemoryAllocationException() = default;

const char* MemoryAllocationException::what() const noexcept { return m_message.c_str(); }

void MemoryAllocationException::IncrementGlobalAllocationFailures() {
  ++s_numberOfAllocationFailures;
  HandleAllocationFailureIncrement();
}

void MemoryAllocationException::HandleAllocationFailureIncrement() {
  // The limit itself is still tolerated: with 15, the 16th failure is the first to signal. A limit
  // of 0 signals on the first.
  if (s_numberOfAllocationFailures <= s_maxAllocationFailures) return;
  const int pid = static_cast<int>(ACE_OS::getpid());
  char name[64];
  // The process id in the name ties the event to this process; the supervising program has to
  // build the same name.
  std::snprintf(name, sizeof name, "Global\\CalpenoRestart_%d", pid);
  CALPENO_LOG_ID(2871, LM_CRITICAL,
                 "MemoryAllocationException::HandleAllocationFailureIncrement: Signaling restart "
                 "event %C for this process with pid: %d.\n",
                 name, pid);
  try {
    Common::NamedEvent restart(name);
    restart.signal();
  } catch (const std::exception&) {
    // Logged by the event; the failure being reported must not be replaced.
  }
}

unsigned MemoryAllocationException::GetGlobalAllocationFailures() {
  return s_numberOfAllocationFailures;
}
void MemoryAllocationException::SetMaxGlobalAllocationFailures(unsigned count) {
  s_maxAllocationFailures = count;
}
unsigned MemoryAllocationException::GetMaxGlobalAllocationFailures() {
  return s_maxAllocationFailures;
}
void MemoryAllocationException::SetMaxRetryOnAllocationFailures(unsigned count) {
  s_maxRetryOnMemExceptions = count;
}
unsigned MemoryAllocationException::GetMaxRetryOnAllocationFailures() {
  return s_maxRetryOnMemExceptions;
}
void MemoryAllocationException::SetRequiredBufferLength(unsigned long bytes) {
  s_requiredBufferLength = bytes;
}
unsigned MemoryAllocationException::GetRequiredBufferLength() {
  // Both divisions drop the remainder: 5,000,000 bytes give 4,882, then 4. Anything under
  // 1,024,000 bytes reads as 0.
  return static_cast<unsigned>(s_requiredBufferLength / 1024 / 1000);
}

}  // namespace Calpeno
