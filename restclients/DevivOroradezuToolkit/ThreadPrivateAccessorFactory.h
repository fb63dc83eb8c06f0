// Hands each thread its own study-authority accessors, one per key that the
// caller chooses (any address naming one use, such as one server per caller
// object); the same key on two threads gives two accessors. An accessor must
// not be used by another thread than the one that got it; nothing checks
// that.
//
// The accessors of a thread live in one map held in a thread-specific slot
// of the library, made when the library is loaded. The registry owns maps
// and accessors: a thread's accessors are destroyed when the thread ends,
// and those of the thread that unloads the library (or calls exit) when the
// library goes; accessors of other threads still running then are left as
// they are. Loading never fails: when no slot could be made, GetAccessor
// answers null. No lock is taken; each thread reaches only its own map.
#pragma once

#include <cstdint>
#include <map>

#include "restclients/DevivOroradezuToolkit/DevivOroradezuRestAccessor.h"
#include "restclients/DevivOroradezuToolkit/ToolkitExport.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Toolkit {

class DEVIV_TOOLKIT_EXPORT ThreadPrivateAccessorFactory {
 public:
  ThreadPrivateAccessorFactory() = delete;

  // The calling thread's accessor for `key`, made on first use with an empty
  // protocol and back end and no authentication provider: the caller
  // configures it (study-authority URI, preamble, time-out, data hooks) when
  // `created` comes back true. Null, and `created` untouched, when the
  // library has no slot. Throws std::exception when a new map cannot be
  // stored in the slot.
  static DevivOroradezuRestAccessor* GetAccessor(bool& created, void* key);

 private:
  using AccessorMap = std::map<void*, DevivOroradezuRestAccessor*>;
  friend struct ThreadPrivateAccessorLifetime;

  // Makes the slot unless there is one; false when it cannot be made.
  static bool Init();
  // Cleans the calling thread, then frees the slot.
  static void Shutdown();
  // Gives the calling thread an empty map unless it has one.
  static void RegisterThread();
  // Destroys the calling thread's accessors and map and empties its slot.
  static void UnregisterThread();
  // Destroys a map and its accessors, in key order.
  static void DestroyMap(AccessorMap* map);
  // The slot's destructor at thread end (the slot is already empty then).
  static void ThreadEnded(void* map);

  // The slot's key plus 1; 0 while there is no slot.
  static uint32_t g_tlsIndex;
};

}  // namespace Toolkit
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
