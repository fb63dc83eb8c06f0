// The viewer launcher's decisions. viewstart starts the viewer program
// BrelanthorixPACSMediaViewer from a study disc. When the launcher's own
// file lies on a disc (an ISO 9660 or UDF file system) it first makes sure
// that a per-user copy of the viewer and its libraries exists under the
// user's data folder:
//
//   <data>/Tolvane/TQMVLibraries/Libraries/     the copy (folders 0700)
//   <data>/Tolvane/TQMVLibraries/Preferences/   the viewer's preferences,
//                                               cleared on every such start
//
// and starts the viewer from the copy with argv[1] = "-1-" + the disc's
// library folder (argv[0] is the program). Whenever that road fails, and
// whenever the launcher is not on a disc, the viewer starts in place from
// the disc's library folder, with no argument. The disc's library folder is
// "Libraries/" beside the launcher's own file, never taken from the current
// folder.
//
// A start is detached (the launcher never waits), from an argument vector
// without a shell, in the viewer's own folder, with LD_LIBRARY_PATH led by
// that folder so the libraries beside the viewer are found first.
//
// The copy counts as current only when every file of the copy table that
// the disc holds has a copy of the same size and modification time (seconds)
// that is a regular file; otherwise the copy is deleted and made again.
// Each file is copied through the durable replace (platform/DurableReplace.h)
// with the disc file's times: a crash or a power cut in the middle leaves a
// copy's old bytes or its new ones, whole, so size and time never vouch for
// bytes that are not there. A
// file of the table missing on the disc is skipped; one present that fails
// to copy makes the launcher start in place. An entry is looked at before it
// is opened: one that is not a regular file (a link, a device, a pipe) is
// never opened, and one that would take the copy past kMaxCopyBytes is not
// copied; either is refused with a line on the error output that names it.
// The user's data folder, and any folder above it that is missing, is made
// (0700) when a fresh account has none yet. A link where one of the
// per-user folders belongs is removed (never what it names) and a real
// folder made.
//
// main() gathers the facts (GatherLaunchFacts) and hands them to
// launchViewer; tests give their own facts and starter.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "launcher/LauncherExport.h"
#include "platform/MountTable.h"
#include "platform/Process.h"

namespace Launcher {

// The viewer program's file name, first entry of the copy table.
inline constexpr const char* kViewerProgram = "BrelanthorixPACSMediaViewer";

// The most the per-user copy may take, all its files together (the viewer
// and its libraries take some tens of MiB). A disc whose files need more is
// refused, naming the file, and the viewer starts in place.
inline constexpr uint64_t kMaxCopyBytes = 1ull << 30;

// The files copied from the disc's library folder, in copy order, the
// viewer first.
VIEWSTARTCORE_EXPORT const std::vector<std::string>& CopyTable();

struct LaunchFacts {
  std::string launcherPath;     // the launcher's own file; "" when it cannot be told
  bool onDisc = false;          // that file lies on an ISO 9660 or UDF file system
  std::string localDataFolder;  // the user's data folder; "" when there is none
};

// Starts a program and does not wait for it; true when it was started.
using ProgramStarter = std::function<bool(const Platform::ProcessSpec&)>;

// The platform's detached start.
VIEWSTARTCORE_EXPORT bool StartDetachedProgram(const Platform::ProcessSpec& spec);

// The facts of this process: its own path, whether that file lies on a
// disc, the user's data folder.
VIEWSTARTCORE_EXPORT LaunchFacts GatherLaunchFacts();

// Whether the file at `path` lies on an ISO 9660 or UDF file system of the
// mount table (matched by the device numbers of the file's status).
VIEWSTARTCORE_EXPORT bool FileLiesOnDisc(const std::string& path, const std::vector<Platform::MountEntry>& mountTable);

// The disc's library folder: "Libraries/" in the folder of the launcher's
// file (ends with '/'); "" when the launcher's path is unknown.
VIEWSTARTCORE_EXPORT std::string SourceFolder(const std::string& launcherPath);

// The program's run: starts the viewer as described above and answers the
// exit code, 0 when the viewer was started from the copy, or in place
// without a failed start from the copy before; else 1 (also when the
// launcher's own path, and with it the disc's folder, cannot be told:
// nothing is started then).
VIEWSTARTCORE_EXPORT int launchViewer(const LaunchFacts& facts, const ProgramStarter& start = StartDetachedProgram);

// Sets destinationFolder (ends with '/') and brings the per-user copy up to
// date from sourceFolder (ends with '/'); true when the viewer may be
// started from the copy.
VIEWSTARTCORE_EXPORT bool copyLibrariesToUserFolder(const std::string& sourceFolder, const std::string& localDataFolder,
                                                    std::string& destinationFolder);

// Deletes the preferences folder tree; false only without a data folder.
VIEWSTARTCORE_EXPORT bool deleteUserPreferences(const std::string& localDataFolder);

}  // namespace Launcher
