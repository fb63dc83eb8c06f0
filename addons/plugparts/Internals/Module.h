// What the library's objects share with its module: the lock count and the
// registration of the library's member-name tables.
#pragma once

#include "platform/ModuleLock.h"

namespace plugparts {

// The module's lock count: each live object of the library holds a
// Platform::ModuleLock on it, each lock of a class factory counts one.
inline Platform::ModuleLockCount& ModuleLocks() {
  static Platform::ModuleLockCount locks;
  return locks;
}

// Registers the tables of plugpartsLib 1.0, once per process.
void RegisterPlugpartsLib();

}  // namespace plugparts
