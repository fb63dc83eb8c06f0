// Shared file mappings whose length another process may change: a file of a
// folder several accounts may write (the memory budget's table and its lock
// file) can be cut short by any of them, by mistake (a `cp` or `truncate`
// over it) as well as on purpose, and every process that maps it would then
// end with SIGBUS at its next touch past the cut.
//
// A mapping registered here keeps its file's length instead: a fault inside
// it (SIGBUS past the end of the file) grows the file back to the mapping's
// size with ftruncate, through the descriptor given, and the access goes on;
// what was cut reads as zeros in every process that maps the file, and the
// owner learns of the cut (LengthWasCut) to check and mend what it keeps
// there. Where the file cannot be grown back, this process's view of the
// part past the cut becomes private zeros, so it still goes on. The fault is
// caught by the guard of BusGuard.h, installed on the first registration;
// every other SIGBUS ends the process as before.
#pragma once

#include <cstddef>

#include "platform/Export.h"

namespace Platform {

// Registers the mapping [base, base + size) of the file open as `fd`
// (writable); answers its id, or -1 when all 8 places are taken.
PLATFORM_EXPORT int KeepMappedLength(void* base, size_t size, int fd);
// Stops keeping it (before it is unmapped or its descriptor closed).
PLATFORM_EXPORT void ForgetMappedLength(int id);
// Whether the file was found cut short since the last ask; clears it.
PLATFORM_EXPORT bool LengthWasCut(int id);

}  // namespace Platform
