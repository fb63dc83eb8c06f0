// Creating a folder with the permissions the library gives what it creates,
// and creating the folders above a path.
//
// Paths may use '/' or '\' as separator. A mode of 0 leaves the mode the
// umask gives; otherwise every folder these functions make gets exactly that
// mode. A folder that was there already keeps its own mode: it may be the
// user's data folder or a system folder, not the library's to change.
// Answers are the codes of FileBrokerErrors.h.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "addons/fbroker/FBrokerExport.h"

namespace FileBroker {

// Creates the folder `path` (one trailing separator is ignored; an empty
// path answers 3). Missing folders above it are created first. 0 when it was
// created or was there already.
FBROKER_EXPORT int32_t CreateLabelledDirectory(const std::string& path, mode_t mode);

// Creates the folders above the last component of `path`, outermost first;
// the last component itself is not created, so a path ending in a separator
// creates the whole chain. 0 when the last folder was created, 183 when it
// was already there; 3 for an empty path or one with no separator after its
// first character.
FBROKER_EXPORT int32_t CreateMissingAncestors(const std::string& path, mode_t mode);

}  // namespace FileBroker
