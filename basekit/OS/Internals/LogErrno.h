// ACE formats "%m" from the errno it was last handed, not from errno itself:
// call this right before a log line that carries "%m".
#pragma once

#include <ace/Log_Msg.h>

#include <cerrno>

namespace Calpeno {
namespace Internals {

inline void HandErrnoToLog() { ACE_Log_Msg::instance()->errnum(errno); }

}  // namespace Internals
}  // namespace Calpeno
