// What the library's objects share with its module: the lock count and the
// registration of the library's member-name tables.
#pragma once

#include <atomic>

namespace plugparts {

// One for each live object of the library and each lock of a class factory;
// the module may be unloaded when it is zero.
inline std::atomic<long>& ModuleLocks() {
  static std::atomic<long> locks{0};
  return locks;
}

// Registers the tables of plugpartsLib 1.0, once per process.
void RegisterPlugpartsLib();

}  // namespace plugparts
