// What the SIGBUS guard asks the kept mappings (KeptLength.cpp); private to
// the platform library.
#pragma once

#include <cstdint>

namespace Platform {
namespace Internals {

// Whether `address` lies in a kept mapping; if so its file was grown back
// (or this process's view made private zeros) and the access may be made
// again. Safe in a signal handler.
bool MendKeptMapping(uintptr_t address);

}  // namespace Internals
}  // namespace Platform
