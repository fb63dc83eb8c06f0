// Common::NamedEvent: a named manual-reset event that a supervising program
// and the processes it watches share (created or opened, initially not
// signalled). Only processes of the same user can open or signal it.
#pragma once

#include <ace/SString.h>

#include <memory>

#include "basekit/BasekitExport.h"

namespace Platform {
class NamedEvent;
}

namespace Common {

class BASEKIT_EXPORT NamedEvent {
 public:
  // Throws std::runtime_error "NamedEvent: Unable to initialize named event"
  // when the event can be neither created nor opened.
  explicit NamedEvent(const ACE_CString& name);
  ~NamedEvent();

  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

  // 0 on success, -1 on failure.
  int signal();
  int pulse();
  int reset();

  // A descriptor for a reactor: it turns readable each time the event is
  // signalled. ACE_INVALID_HANDLE when it cannot be set up.
  ACE_HANDLE handle() const;
  // Reads the descriptor empty after it turned readable.
  void consume() const;

  bool isSignalled() const;

 private:
  std::unique_ptr<Platform::NamedEvent> m_event;
};

}  // namespace Common
