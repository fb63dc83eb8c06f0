/*
 * Mirrors a registry setting into the LM_DEBUG bit of ACE's process-wide priority mask. The
 * constructor applies the setting once, then registers the watch's descriptor with the reactor.
 * When that descriptor becomes readable, handle_input passes a value change on to handle_signal,
 * which reads the registry again through SetDebugging. If the watch or the registration fails, the
 * setting applied at construction stays, but later changes are not picked up.
 */
#include "basekit/Base/Crash/DebugTrigger.h"

#include <ace/Log_Msg.h>
#include <ace/Reactor.h>

#include <cerrno>
#include <cstdlib>

#include "basekit/Base/Tasks/Internals/ProcessReactor.h"
#include "platform/Log.h"
#include "platform/Registry.h"
#include "platform/RegistryWatch.h"

namespace {

const char kKey[] = "HKEY_LOCAL_MACHINE\\Software\\Calpeno\\VexelonServer\\System";
const char kValue[] = "Debug";

// The decimal number a text starts with (after blanks), as atol reads it.
long LeadingNumber(const std::string& text) { return std::strtol(text.c_str(), nullptr, 10); }

}  // namespace

DebugTrigger::DebugTrigger(bool debug) {
  if (!Platform::Registry::CreateKey(kKey)) {
    // Gives %m a real reason to print when the registry call failed without setting errno.
    if (errno == 0) errno = EACCES;
    CALPENO_LOG_ID(1110, LM_ERROR,
                   "DebugTrigger::DebugTrigger: Could not start DebugTrigger: OS Error: %m.\n");
    return;
  }
  SetDebugging(debug);
  m_watch.reset(new Platform::RegistryWatch(kKey));
  if (!m_watch->IsValid()) {
    CALPENO_LOG(LM_ERROR, "RegNotifyChangeKeyValue could not be setup\n");
    return;
  }
  if (ACE_Reactor::instance()->register_handler(m_watch->Descriptor(), this,
                                                ACE_Event_Handler::READ_MASK) == -1) {
    CALPENO_LOG_ID(1112, LM_ERROR,
                   "DebugTrigger::DebugTrigger: Could not register DebugTrigger with reactor.\n");
    return;
  }
  m_registered = true;
}

DebugTrigger::~DebugTrigger() {
  m_stopping = true;
  ACE_Reactor* reactor = Calpeno::Internals::ReactorForCleanUp();
  if (m_registered && reactor) {
    // DONT_CALL keeps the reactor from calling handle_close on an object already being destroyed.
    // The removal needs the descriptor, so it runs here, before m_watch is released.
    reactor->remove_handler(m_watch->Descriptor(), ACE_Event_Handler::READ_MASK |
                                                                       ACE_Event_Handler::DONT_CALL);
  }
}

ACE_HANDLE DebugTrigger::get_handle() const {
  return m_watch && m_watch->IsValid() ? m_watch->Descriptor() : ACE_INVALID_HANDLE;
}

bool DebugTrigger::Debugging() {
  const std::optional<Platform::RegistryValue> value = Platform::Registry::GetValue(kKey, kValue);
  if (!value) {
    Platform::Registry::SetString(kKey, kValue, "0");
    return false;
  }
  switch (value->type) {
    case Platform::RegistryType::String:
    case Platform::RegistryType::ExpandString:
      // Text without a leading number reads as 0: "2x" means on, "yes" and "-1" mean off.
      return LeadingNumber(value->text) > 0;
    case Platform::RegistryType::DWord:
      return value->dword > 0;
    default:
      return false;  // a value of another type is left alone and means off
  }
}

void DebugTrigger::SetDebugging(bool on) {
  ACE_Log_Msg* log = ACE_Log_Msg::instance();
  unsigned long mask = log->priority_mask(ACE_Log_Msg::PROCESS);
  // When on is true the registry is not read, so a missing value is not written either.
  const bool debugging = on || Debugging();
  Platform::SetDebugLogging(debugging);
  if (debugging) {
    mask |= LM_DEBUG;
    CALPENO_LOG_ID(1114, LM_WARNING, "DebugTrigger::SetDebugging: Debugging mode activated.\n");
  } else {
    mask &= ~static_cast<unsigned long>(LM_DEBUG);
    CALPENO_LOG_ID(1116, LM_WARNING, "DebugTrigger::SetDebugging: Debugging mode disabled.\n");
  }
  // The mask was read first and only its LM_DEBUG bit altered, so the other priorities keep their
  // state.
  log->priority_mask(mask, ACE_Log_Msg::PROCESS);
}

int DebugTrigger::handle_input(ACE_HANDLE) {
  // Only changes of the key's values count; other notifications re-arm.
  if (m_watch->Consume()) handle_signal(0);
  // Returning 0 keeps the handler registered; -1 would make the reactor remove it.
  return 0;
}

int DebugTrigger::handle_signal(int, siginfo_t*, ucontext_t*) {
  if (m_stopping) return 0;
  SetDebugging(false);
  if (!m_watch->IsValid()) {
    CALPENO_LOG_ID(1118, LM_ERROR,
                   "DebugTrigger::handle_signal: RegNotifyChangeKeyValue could not be setup\n");
  }
  return 0;
}
