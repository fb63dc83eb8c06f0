// CPUScheduler: the process-wide single-thread task for processor-bound
// commands. Created and started on first use; lives until the process ends.
#pragma once

#include "basekit/Base/Tasks/ActiveObj.h"
#include "basekit/BasekitExport.h"

class BASEKIT_EXPORT CPUScheduler : public ActiveObj {
 public:
  static CPUScheduler* instance();

 private:
  CPUScheduler();
  static std::atomic<CPUScheduler*> m_instance;
};
