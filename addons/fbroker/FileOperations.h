// The file operations behind the file service (FileIOService.h), done with
// the system's own calls. The direct service uses them on the caller's
// paths; the broker (FileBrokerServer.h) uses the descriptor-relative forms
// on folders it opened itself, so that no link on the way is followed.
// Answers are the codes of FileBrokerErrors.h as unsigned 32-bit values.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "addons/fbroker/FBrokerExport.h"

namespace FileBroker {

// Moves a file, replacing the destination; across file systems a regular
// file is copied beside the destination, synced, renamed into place and the
// source removed. The destination's folder is synced before the answer.
FBROKER_EXPORT uint32_t MoveFileReplacing(const std::string& source, const std::string& destination);
// The same between two opened folders (names without '/').
FBROKER_EXPORT uint32_t MoveFileAt(int sourceFolder, const std::string& sourceName, int destinationFolder,
                                   const std::string& destinationName);

// Deletes the folder `name` in `folder` (AT_FDCWD and a path for the direct
// service) with what it holds, never following a link:
//   - an empty name answers -1; a name that cannot be looked at answers its
//     error; one that is not a folder answers -1;
//   - a link answers 0 and is left as it is, as is its target;
//   - inside, files (and links to anything but a folder) are removed, folders
//     whose names begin with "." are kept, other folders are deleted the same
//     way, links to folders are kept;
//   - at last the folder itself is removed: 0, or -1 when something stayed.
// A folder swapped for a link while this runs is left as a link.
FBROKER_EXPORT uint32_t DeleteFolderTreeAt(int folder, const std::string& name);

// Creates (or truncates) the file `name` in `folder`, opened for reading and
// writing and closed at once; a link there is not followed. A new file gets
// `mode`.
FBROKER_EXPORT uint32_t RecreateFileAt(int folder, const std::string& name, mode_t mode);

// Whether this user may write the path: an existing file or folder itself,
// else the folder it would be created in. A link is judged by itself only.
FBROKER_EXPORT bool IsWritableAt(int folder, const std::string& name);

// Starts the configured help viewer (the string "HelpViewer" under
// HKLM\SOFTWARE\Calpeno\FileBroker, default "xdg-open") with the argument
// vector {viewer, path}, a relative path made absolute against the working
// folder first. An empty path answers 0 and does nothing; a path
// that is not an existing regular file answers 3 (missing) or -1. At most
// one viewer started here runs at a time: a viewer of an earlier call that
// still runs is ended with what it started, one that has ended is only
// reaped. A viewer still running when the process ends keeps running.
FBROKER_EXPORT uint32_t ShowHelpFile(const std::string& path);

}  // namespace FileBroker
