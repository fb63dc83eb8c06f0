// Where the system's inter-process objects live (named events, shared
// memory, the memory table, local-call sockets, start locks): never under a
// predictable name in a folder that every account may write, where another
// account could create the name first.
//
//   User     per-user objects: $XDG_RUNTIME_DIR/calpeno (0700), or, without a
//            usable $XDG_RUNTIME_DIR, a folder of a name nobody can foresee
//            that the user made ($TMPDIR or /tmp, "calpeno-<uid>-XXXXXX",
//            0700), recorded in the user's configuration folder
//            ("calpeno/runtime-folder") for the user's other processes.
//            Either must be a real folder of the user's own that nobody
//            else may enter; without a configuration folder there is no
//            fallback (refused, naming XDG_RUNTIME_DIR).
//   Machine  machine-wide ("Global\") objects: $CALPENO_RUNTIME_DIR, default
//            /run/calpeno, which only the system's accounts may write: owned
//            by root or by the caller, group-owned by the service group
//            ($CALPENO_SERVICE_GROUP, default "calpeno"), mode 3770 when root
//            creates it (setgid and sticky: an object there is removed or
//            replaced only by the account that made it, or root; one the
//            group may enter without the sticky bit is made sticky by its
//            owner and refused by everybody else), never open to other
//            accounts.
//
// Folders and objects are opened without following symbolic links and their
// owner and mode are checked before use; what fails the check is refused
// with a std::runtime_error naming the path and the reason. Tests point both
// folders at temporary folders through the two environment variables.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/Export.h"

namespace Platform {

enum class RuntimeScope { User, Machine };

// The folder of the scope, created when missing. Throws std::runtime_error.
PLATFORM_EXPORT std::string RuntimeFolder(RuntimeScope scope);

// Opens (with O_CREAT in `flags`: creates) the object `name`, a plain file
// name, in the scope's folder: O_NOFOLLOW and O_CLOEXEC are always added. A
// file this caller creates gets mode 0600 (User) or 0660 (Machine). The file
// is accepted when it is a regular file and, in the User folder, is the
// caller's own and closed to everybody else; in the Machine folder, is closed
// to other accounts and belongs to the caller, to root or to the folder's
// group. Returns the descriptor; throws std::runtime_error otherwise.
PLATFORM_EXPORT int OpenRuntimeFile(RuntimeScope scope, const std::string& name, int flags);

// A text made fit to name an object in a runtime folder: bytes outside
// [A-Za-z0-9._-] become %XX, so no name holds a '/' or another account's
// choice of path.
PLATFORM_EXPORT std::string RuntimeObjectName(const std::string& text);

// Removes the object `name` from the scope's folder; false when it could not
// (errno EPERM: in the machine folder, an object another account made,
// which only that account or root may remove).
PLATFORM_EXPORT bool RemoveRuntimeFile(RuntimeScope scope, const std::string& name);

// Gives the object `from` of the scope's folder the name `to` in one step,
// only while `to` is free: a reader of `to` finds either no object or this
// one, whole as it stood, and never loses another's object to it. False
// when it could not (errno EEXIST: `to` names an object already).
PLATFORM_EXPORT bool NameRuntimeFile(RuntimeScope scope, const std::string& from, const std::string& to);

}  // namespace Platform
