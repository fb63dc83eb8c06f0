// Making and removing the launcher's per-user folders. The codes are the
// ones the launcher compares: 0 for success, kErrorAlreadyExists (183) for a
// folder that was already there, otherwise the errno of the failure (or -1
// where a tree could not be removed).
//
// Nothing here follows a symbolic link: a tree is walked through descriptors
// of folders opened with O_NOFOLLOW, and a link met on the way is removed as
// a link, never the folder or file it names.
#pragma once

#include <functional>
#include <string>

#include "launcher/LauncherExport.h"

namespace Launcher {

// The code of a folder that already existed.
inline constexpr int kErrorAlreadyExists = 183;

// Creates one folder (mode 0700), trying up to five times with 50 ms
// between attempts while the attempt fails for another reason than success
// or an existing folder: 0 when it was created, kErrorAlreadyExists when
// something already stood at the path, else the errno of the last attempt.
VIEWSTARTCORE_EXPORT int createDirectoryWithRetry(const std::string& folder);
// The same with the pause between attempts given (a test's own).
VIEWSTARTCORE_EXPORT int createDirectoryWithRetry(const std::string& folder, const std::function<void()>& pause);

// Deletes a folder with everything below it. 0 when it is gone, and also
// when the path is a symbolic link (nothing is touched) or vanished before
// it was opened; the errno when the path's status cannot be read (2 when
// nothing is there); -1 when the path is not a folder or anything below it
// could not be removed. A sub-folder whose name begins with '.' is left in
// place, so the folder holding it stays too and the answer is -1.
VIEWSTARTCORE_EXPORT int deleteDirectoryTree(const std::string& folder);

}  // namespace Launcher
