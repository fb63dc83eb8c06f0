// SimpleScheduler: the process-wide single-thread task for small commands.
// Created and started on first use; Destroy stops and deletes it.
#pragma once

#include "basekit/Base/Tasks/ActiveObj.h"
#include "basekit/BasekitExport.h"

class BASEKIT_EXPORT SimpleScheduler : public ActiveObj {
 public:
  static SimpleScheduler* Instance();
  // Stops the task urgently and deletes it; the next Instance() makes a new one.
  static void Destroy();
  ~SimpleScheduler() override;

 private:
  SimpleScheduler();
  static std::atomic<SimpleScheduler*> m_pInstance;
};
