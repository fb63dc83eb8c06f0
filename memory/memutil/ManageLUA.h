// Whether this installation runs per user ("IS_LUA" holds a number other
// than 0): then the memory budget's machine-wide manager is a per-user one,
// listening in the user's runtime folder rather than the machine's. (The
// original's registry redirection for per-user COM registration has no
// counterpart here; registrations choose their classes subtree instead.)
#pragma once

#include <string>

#include "memory/memutil/MemoryExport.h"
#include "platform/Com.h"

class MEMUTIL_EXPORT ManageLUA {
 public:
  // The leading decimal digits of IS_LUA (at most 19 characters read), 0 when
  // there are none or the variable is absent; true when that is not 0.
  static bool isLUARequired();
  // Where class registrations of this installation go in the registry
  // store: "HKEY_CURRENT_USER\Software\Classes" for a per-user
  // installation, else "HKEY_LOCAL_MACHINE\SOFTWARE\Classes". S_OK.
  static Platform::HRESULT RedirectRegistryForLUA(std::string& classesRoot);
};
