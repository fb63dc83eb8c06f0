// Where a loaded library or program lies, and loading a module from the same
// folder. The folder is the dynamic linker's own record of where it found
// the file (its origin), so neither the search path nor the current folder
// can put another module in its place, and a library found through a
// relative entry of the search path is still placed right after the
// program has changed its current folder. Nothing here ever falls back to
// the current folder: a folder that cannot be told is a failure.
//
// Any thread may call these; they take the dynamic linker's lock.
#pragma once

#include <string>

#include "platform/Export.h"

namespace Platform {

// The absolute folder of the loaded file (shared library, module or the
// program itself) that holds `address` (a function or object of it); "" with
// `error` saying why when it cannot be told.
PLATFORM_EXPORT std::string ModuleFolder(const void* address, std::string& error);

// dlopen of `fileName` in the folder of the file that holds `address`, with
// `flags` (RTLD_NOW | RTLD_LOCAL unless given); `path` is set to the path
// tried ("" when the folder cannot be told). The handle, or null with
// `error` saying why (the linker's reason when the path would not load).
PLATFORM_EXPORT void* LoadModuleBeside(const void* address, const std::string& fileName, std::string& path,
                                       std::string& error, int flags = 0);

}  // namespace Platform
