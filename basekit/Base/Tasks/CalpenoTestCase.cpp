/*
 * Collects test cases as they are constructed and, on demand, queues one command per test case on
 * the SimpleScheduler.
 */
#include "basekit/Base/Tasks/CalpenoTestCase.h"

#include <mutex>

#include "basekit/Base/Tasks/SimpleScheduler.h"

namespace {
std::mutex& RegistrationLock() {
  static std::mutex lock;
  return lock;
}
}  // namespace

// Null before any constructor runs, so static test cases can register in any order.
std::list<CalpenoTestCase*>* CalpenoTestCase::m_pTestCases = nullptr;

CalpenoTestCase::CalpenoTestCase() {
  std::lock_guard<std::mutex> guard(RegistrationLock());
  if (!m_pTestCases) m_pTestCases = new std::list<CalpenoTestCase*>;
  m_pTestCases->push_back(this);
}

void CalpenoTestCase::ActivateAll() {
  std::list<CalpenoTestCase*> testCases;
  {
    std::lock_guard<std::mutex> guard(RegistrationLock());
    if (!m_pTestCases) return;
    // Copied so that the lock is not held while commands are queued.
    testCases = *m_pTestCases;
  }
  for (CalpenoTestCase* testCase : testCases) {
    Calpeno::auto_ptr<MethodRequest> method(new TestCaseMethod(testCase));
    MethodRequest::Activate(method, Calpeno::NORMAL_PRIORITY);
  }
}

ActiveObj* TestCaseMethod::GetpActiveObject() { return SimpleScheduler::Instance(); }

int TestCaseMethod::Execute_i() {
  m_testCase->SetUp();
  m_testCase->Run();
  m_testCase->TearDown();
  return 1;
}
