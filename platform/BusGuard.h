// The process's one SIGBUS handler for accesses to file mappings that another
// program may cut short (a `cp` or `truncate` of a study file, of the memory
// budget's table or its lock file). Two kinds of access are guarded:
//   - a copy out of a mapping (CopyFromMapping, FileAccess.h): a fault inside
//     the copied range jumps back, and the copy answers false;
//   - a touch of a mapping whose length is kept (KeepMappedLength,
//     KeptLength.h): the file is grown back, and the access goes on.
//   - a touch of a watched mapping (WatchMapping; FileMapping::Watch): the
//     file is never grown back (it may be a study file another program is
//     copying over); from the faulting page to the mapping's end this
//     process reads and writes zeros of its own instead, and the mapping
//     counts as cut for good (MappingWasCut), which its owner asks after
//     each use of the bytes it read: a cut between the owner's check and its
//     read cannot go unseen.
// Every other SIGBUS (one sent by a process, with kill, sigqueue or raise:
// si_code <= 0; or a fault at an address no guarded access covers) goes to
// the action set before the guard when that was a handler of the program's,
// and otherwise ends the process as the default action does (core file
// included). The guard never takes itself out: once installed it stays.
//
// A handler installed after the guard replaces it in the kernel's table;
// such a handler (the crash filter) asks HandleGuardedBusFault first for
// each SIGBUS it receives and treats the fault as its own only when that
// answers false. So whichever of the two is set up first, both hold.
#pragma once

#include <signal.h>

#include <cstddef>

#include "platform/Export.h"

namespace Platform {

// Installs the guard unless it is installed already. Thread-safe; the
// guarded calls install it themselves.
PLATFORM_EXPORT void InstallBusGuard();

// For a SIGBUS handler: deals with a fault of a guarded access. Answers true
// when the access may be made again (a kept mapping was mended: return from
// the handler); does not return for a guarded copy (it jumps back to it);
// false for every other SIGBUS, and always for one that was sent. Safe in a
// signal handler.
PLATFORM_EXPORT bool HandleGuardedBusFault(const siginfo_t* info);

// Watches the mapping [base, base + size) (see above); answers its id, or -1
// when no place can be had (the mapping is then not watched).
PLATFORM_EXPORT int WatchMapping(void* base, size_t size, bool writable);
// Stops watching it (before it is unmapped).
PLATFORM_EXPORT void ForgetWatchedMapping(int id);
// Whether a touch of the mapping found its file cut short; stays true.
PLATFORM_EXPORT bool MappingWasCut(int id);

// Ends the process by `signal` with its default action, here and now, even
// from inside that signal's handler (where it is blocked): the action is
// set back to the default, the signal raised and unblocked. Safe in a
// signal handler; only a signal the process cannot be ended by returns to
// an _exit(128 + signal).
[[noreturn]] PLATFORM_EXPORT void EndAsTheDefaultWould(int signal);

}  // namespace Platform
