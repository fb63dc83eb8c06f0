// Whether this installation runs per user ("IS_LUA" holds a number other
// than 0): then the memory budget's machine-wide manager is a per-user one,
// listening in the user's runtime folder rather than the machine's. (The
// original's registry redirection for per-user COM registration has no
// counterpart here: nothing is registered.)
#pragma once

#include "memory/memutil/MemoryExport.h"

class MEMUTIL_EXPORT ManageLUA {
 public:
  // The leading decimal digits of IS_LUA (at most 19 characters read), 0 when
  // there are none or the variable is absent; true when that is not 0.
  static bool isLUARequired();
};
