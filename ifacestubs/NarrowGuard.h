// Serialises the first narrowing of a service reference in a process.
//
// Narrow() narrows the given object to Interface and hands the caller its own
// reference (nil when the object is nil or not of that interface). The first
// call in the process narrows under a class-wide mutex; every later call, and
// one that finds the first already made, narrows without it. The narrowing
// asks the object (checkedNarrow), so a nil result means no object of the
// interface answers at that address.
//
// The library instantiates it for VqkStudyFile::VqkStudyBroker.
#pragma once

#include "ifacestubs/CheckedNarrow.h"
#include "ifacestubs/IfaceStubsExport.h"

#include <atomic>
#include <mutex>

namespace IfaceStubs {

template <class Interface, class InterfaceVar>
class IFACESTUBS_EXPORT NarrowGuard {
 public:
  NarrowGuard() = default;
  NarrowGuard(const NarrowGuard&) = default;
  NarrowGuard& operator=(const NarrowGuard&) { return *this; }

  static InterfaceVar Narrow(CORBA::Object_var& object) {
    if (!b_created.load(std::memory_order_acquire)) {
      std::unique_lock<std::mutex> lock(m_Lock);
      if (!b_created.load(std::memory_order_relaxed)) {
        InterfaceVar narrowed = checkedNarrow<Interface>(object.in());
        b_created.store(true, std::memory_order_release);
        return narrowed;
      }
    }
    return InterfaceVar(checkedNarrow<Interface>(object.in()));
  }

 private:
  static std::mutex m_Lock;
  static std::atomic<bool> b_created;
};

template <class Interface, class InterfaceVar>
std::mutex NarrowGuard<Interface, InterfaceVar>::m_Lock;
template <class Interface, class InterfaceVar>
std::atomic<bool> NarrowGuard<Interface, InterfaceVar>::b_created{false};

}  // namespace IfaceStubs

#include "ifacestubs/VqkStudyFile.h"

namespace IfaceStubs {
extern template class
    NarrowGuard<VqkStudyFile::VqkStudyBroker, VqkStudyFile::VqkStudyBroker_var>;
using BrokerNarrowGuard = NarrowGuard<VqkStudyFile::VqkStudyBroker, VqkStudyFile::VqkStudyBroker_var>;
}  // namespace IfaceStubs
