/*
 * Passes the operations on to the platform's named event, set up here in manual-reset mode and not
 * signalled, and turns a standard exception from its construction into one runtime_error after
 * logging the cause.
 */
#include "basekit/NamedEvent.h"

#include <stdexcept>

#include "platform/Log.h"
#include "platform/NamedEvent.h"

namespace Common {

NamedEvent::NamedEvent(const ACE_CString& name) {
  try {
    m_event.reset(new Platform::NamedEvent(name.c_str(), Platform::NamedEvent::ResetMode::Manual, false));
  } catch (const std::exception& e) {
    CALPENO_LOG(LM_ERROR, "NamedEvent::NamedEvent: %C\n", e.what());
    throw std::runtime_error("NamedEvent: Unable to initialize named event");
  }
}

// Defined here, where Platform::NamedEvent is a complete type, as unique_ptr needs that to delete
// it.
NamedEvent::~NamedEvent() = default;

int NamedEvent::signal() { return m_event->Signal(); }
int NamedEvent::pulse() { return m_event->Pulse(); }
int NamedEvent::reset() { return m_event->Reset(); }

ACE_HANDLE NamedEvent::handle() const {
  const int fd = m_event->NotificationDescriptor();
  return fd < 0 ? ACE_INVALID_HANDLE : fd;
}

void NamedEvent::consume() const { m_event->ConsumeNotification(); }

bool NamedEvent::isSignalled() const { return m_event->IsSignalled(); }

}  // namespace Common
