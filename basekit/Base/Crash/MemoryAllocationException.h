// Calpeno::MemoryAllocationException: thrown when a large buffer cannot be
// allocated. Every construction logs the machine's memory figures and counts
// one failure for the whole process; past a limit (15 by default) each
// further failure asks the supervising program for a restart by signalling
// the named event "Global\CalpenoRestart_<process id>".
#pragma once

#include <ace/SString.h>

#include <atomic>
#include <exception>

#include "basekit/BasekitExport.h"

namespace Calpeno {

class BASEKIT_EXPORT MemoryAllocationException : public std::exception {
 public:
  MemoryAllocationException(const char* message, const char* sourceFile, int line);
  MemoryAllocationException(const MemoryAllocationException& other);
  MemoryAllocationException& operator=(const MemoryAllocationException& other);
  ~MemoryAllocationException() override;

  const char* what() const noexcept override;

  static void IncrementGlobalAllocationFailures();
  static unsigned GetGlobalAllocationFailures();
  static void SetMaxGlobalAllocationFailures(unsigned count);
  static unsigned GetMaxGlobalAllocationFailures();
  // Offered to allocating code; stored and returned only.
  static void SetMaxRetryOnAllocationFailures(unsigned count);
  static unsigned GetMaxRetryOnAllocationFailures();
  // Stored in bytes, read back in units of 1,024,000 bytes.
  static void SetRequiredBufferLength(unsigned long bytes);
  static unsigned GetRequiredBufferLength();

 private:
  static void HandleAllocationFailureIncrement();

  ACE_CString m_message;

  static std::atomic<unsigned> s_numberOfAllocationFailures;
  static std::atomic<unsigned> s_maxAllocationFailures;
  static std::atomic<unsigned> s_maxRetryOnMemExceptions;
  static std::atomic<unsigned long> s_requiredBufferLength;
};

}  // namespace Calpeno
