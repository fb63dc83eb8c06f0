// DebugTrigger: switches debug logging (LM_DEBUG in the process-wide priority
// mask) on and off from the registry value "Debug" of HKEY_LOCAL_MACHINE
// "Software\Calpeno\VexelonServer\System", watched for changes through the
// process reactor. A number greater than 0 switches debug logging on; a
// missing value is written as "0".
#pragma once

#include <ace/Event_Handler.h>

#include <atomic>
#include <memory>

#include "basekit/BasekitExport.h"

namespace Platform {
class RegistryWatch;
}

class BASEKIT_EXPORT DebugTrigger : public ACE_Event_Handler {
 public:
  // debug true: debug logging on whatever the registry says (until the value
  // next changes).
  explicit DebugTrigger(bool debug = false);
  ~DebugTrigger() override;

  DebugTrigger(const DebugTrigger&) = delete;
  DebugTrigger& operator=(const DebugTrigger&) = delete;

  // What the registry asks for; writes "0" when the value is missing.
  bool Debugging();

  // A value of the key changed.
  int handle_signal(int signum, siginfo_t* info = nullptr, ucontext_t* context = nullptr) override;
  int handle_input(ACE_HANDLE handle) override;
  ACE_HANDLE get_handle() const override;

 private:
  void SetDebugging(bool on);

  std::unique_ptr<Platform::RegistryWatch> m_watch;
  bool m_registered = false;
  std::atomic<bool> m_stopping{false};
};
