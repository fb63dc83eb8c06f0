// Local servers found by name: the local-call layer's activation. A host
// program records, under the name of an object it serves (a ProgID such as
// "pkgagent.PackageManager.4.4.7"), its own path, the arguments that make it
// serve, and the socket in the per-user runtime folder where it listens.
// Creating the object connects to that socket; when nobody listens there,
// the recorded program is started (detached, one starter at a time under a
// start lock beside the socket) and the connection is tried until it
// listens or the wait runs out.
//
// Records live in the registry store under
// "HKEY_CURRENT_USER\Software\Calpeno\LocalServers\<name>" (values
// "Program", "Arguments", "Socket"), so only the user's own store decides
// what is started for the user. A name must be a plain word of
// [A-Za-z0-9._-], the program an absolute path, the socket a plain file name
// of the runtime folder; a record that breaks a rule is refused when written
// and when read.
//
// Any thread may call these.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Export.h"
#include "platform/LocalCall.h"

namespace Platform {

struct LocalServerRecord {
  std::string program;                 // absolute path
  std::vector<std::string> arguments;  // after the program
  std::string socket;                  // name in the per-user runtime folder
};

// The registry key of a name's record.
PLATFORM_EXPORT std::string LocalServerKey(const std::string& name);
// Writes the record; false (logged) when it breaks a rule or cannot be stored.
PLATFORM_EXPORT bool RegisterLocalServer(const std::string& name, const LocalServerRecord& record);
// The record of a name; none when missing or unsound.
PLATFORM_EXPORT std::optional<LocalServerRecord> FindLocalServer(const std::string& name);

// Connects to `socket` in the scope's folder; where the machine keeps a host
// of `socket` (MachineHostAccount), only to it, and null at once (with
// `error` saying so) while it does not listen: nothing is started in its
// place. Otherwise, when nobody listens, takes the start lock
// "<socket>.start" in that folder, tries again, starts `argv` detached
// (StartDetachedChild) and connects as soon as the host says it listens
// (LocalCallServer), else tries every 20 ms, for at most startWaitMs. Null
// (with `error` saying why: the host's own reason when it told one, see
// TellStarterOfFailure) when no connection came.
//
// A host that keeps one instance per folder holds its host lock
// (TakeHostLock) on a file of that folder for its life (`hostLock`; "" for a
// host that does not): the connection is then taken only to that process
// (ConnectLocalCall). While another process holds it, a host runs there that
// is not listening yet (or no longer), and another one started now would
// only find the lock taken and leave. So nothing is started while it is held: the
// connection is tried every 20 ms until the host listens (null with `error`
// if it still holds the lock without listening after startWaitMs, which is
// also what a host of an account the caller does not take for one, see
// ConnectLocalCall, leaves it with), or lets go of the lock without
// listening (it was ending), when one is started.
PLATFORM_EXPORT std::unique_ptr<LocalCallConnection> ConnectStartingHost(
    RuntimeScope scope, const std::string& socket, const std::vector<std::string>& argv, int startWaitMs,
    LocalCallConnection::RequestHandler onRequest, LocalCallConnection::ClosedHandler onClosed, std::string& error,
    const std::string& hostLock = std::string());

// Whether a record lock (a process's, or an open file's) is held on the
// runtime file `name` of the scope's folder (by any process, this one too):
// a host holding its lock (see ConnectStartingHost). False when the file is
// not there.
PLATFORM_EXPORT bool HostLockHeld(RuntimeScope scope, const std::string& name);

// Takes the host lock through `fd` (the lock file, open for writing) without
// waiting: a write lock of the whole file that belongs to the process, so
// that the kernel names the process that holds it (HostLockHolder) and no
// file of the folder has to be believed for it. It goes with the process,
// and with the close of any descriptor of the file in the process: a host
// opens its lock file once. true when taken, false with errno.
PLATFORM_EXPORT bool TakeHostLock(int fd);

// The process that holds the host lock `name` of the scope's folder (taken
// with TakeHostLock): its id; 0 when nobody holds it (or the file is not
// there); -1 when a lock that names no process holds it (an open-file lock)
// or the holder is not seen from here (the file cannot be opened, or the
// holder is in a process space this one does not see). Only that process is
// the host: ConnectLocalCall given the lock takes no other server for it.
// The kernel is asked through a descriptor of the file that this process
// keeps open (one for each name, of the file now at it; the descriptor of
// a file this process took the host lock on is never closed, as closing
// any descriptor of a file would let go of this process's own lock there),
// so the holder may ask too, and the answer is the same on every file
// system.
PLATFORM_EXPORT pid_t HostLockHolder(RuntimeScope scope, const std::string& name);

// A machine may keep one host of `name` running for all its accounts (a
// service of the system, started at boot and again whenever it ends), in
// place of the host each account's processes start of their own. It runs as
// root, and says so in the file "<name>.machine" of the machine-wide runtime
// folder: a file of root's (which no member of the folder's group can make,
// replace or remove in the sticky folder), naming root. Where it does, every
// process takes a connection for `name` only from root's socket, and only
// when the socket's peer credentials (the kernel's word) name root
// (ConnectLocalCall), and none starts a host of its own
// (ConnectStartingHost): it waits for the machine's host to come back.
//
// The machine's host account of `name` (root); none where the machine keeps
// no host of it (no such file, or one that is not root's, names another
// account, or may be written by others).
PLATFORM_EXPORT std::optional<uid_t> MachineHostAccount(const std::string& name);
// Called by the machine's host of `name`: records it. Throws
// std::runtime_error saying why when this process does not run as root, or
// the file cannot be written.
PLATFORM_EXPORT void RecordMachineHost(const std::string& name);
// Called by the machine's host of `name`: takes, without waiting, the lock
// that keeps it one per machine, on "<name>.machine.lock", a file of root's
// that no other account may open (any file another account put at that name
// is replaced first). The descriptor, held for the host's life; -1 when
// another machine host holds the lock. Throws std::runtime_error when this
// process does not run as root or the file cannot be made.
PLATFORM_EXPORT int TakeMachineHostLock(const std::string& name);

// Finds the name's record and connects to its host, starting it when needed.
// Null with `error` saying why (no record, start failed, no answer in time).
PLATFORM_EXPORT std::unique_ptr<LocalCallConnection> ActivateLocalServer(
    const std::string& name, LocalCallConnection::RequestHandler onRequest,
    LocalCallConnection::ClosedHandler onClosed, std::string& error, int startWaitMs = 10000);

}  // namespace Platform
