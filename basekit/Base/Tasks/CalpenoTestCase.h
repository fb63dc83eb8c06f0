// Self-registering test cases that a host runs on the SimpleScheduler, one
// after the other, in the order they were constructed. A test case registers
// itself for good: it must live until the process ends.
#pragma once

#include <list>

#include "basekit/Base/Tasks/MethodRequest.h"
#include "basekit/BasekitExport.h"

class BASEKIT_EXPORT CalpenoTestCase {
 public:
  CalpenoTestCase();
  virtual ~CalpenoTestCase() = default;

  virtual int SetUp() { return 0; }
  virtual void Run() = 0;
  virtual int TearDown() { return 0; }
  virtual const char* GetName() = 0;

  // Queues every registered test case on the SimpleScheduler.
  static void ActivateAll();

 private:
  static std::list<CalpenoTestCase*>* m_pTestCases;
};

// The command that runs one test case: SetUp, Run, TearDown.
class BASEKIT_EXPORT TestCaseMethod : public MethodRequest {
 public:
  explicit TestCaseMethod(CalpenoTestCase* testCase) : m_testCase(testCase) {}

  ActiveObj* GetpActiveObject() override;
  const char* Description() override { return m_testCase->GetName(); }
  // Returns 1: the worker keeps the request (it is never released).
  int Execute_i() override;

 private:
  CalpenoTestCase* m_testCase;
};
