// The process reactor for clean-up calls: null once ACE is being shut down
// (objects destroyed at process end must not bring the reactor back).
#pragma once

#include <ace/Object_Manager.h>
#include <ace/Reactor.h>

namespace Calpeno {
namespace Internals {

inline ACE_Reactor* ReactorForCleanUp() {
  if (ACE_Object_Manager::shutting_down()) return nullptr;
  return ACE_Reactor::instance();
}

}  // namespace Internals
}  // namespace Calpeno
