// The folders and paths the package manager's products live under, chosen
// from a manifest: the platform word, the per-user work folder, the choice of
// a source or URL path by platform, a plug-in's launch path, and the start
// of the package-manager program.
//
// Paths are native ("/"). The local application-data folder is the user's
// data folder ($XDG_DATA_HOME, else ~/.local/share); without one the work
// folder falls back to $TMPDIR, and without that there is none ("").
//
// Launch paths are built from the manifest's texts and the environment, both
// outside input: references to environment variables are expanded in one
// left-to-right pass (a value is never expanded again), and a per-user
// ("LUA") launch path is kept inside the work folder: vendor, product and
// version must each be one plain path part, the path is normalised, and one
// that would leave the folder (or holds a control character) gives "".
//
// Any thread may call these; they read the environment and nothing else,
// except StartPackageManagerProgram, which runs the program and waits.
#pragma once

#include <string>

#include "installer/InstallerExport.h"
#include "installer/TolvaneProductManager/SignedManifest.h"

// The file name of the package-manager program.
constexpr const char* kPackageManagerProgram = "pkgagent";
// How long StartPackageManagerProgram waits for it by default.
constexpr int kPackageManagerWaitMs = 120 * 1000;

// "64-bitOS" on a 64-bit build, "32-bitOS" otherwise.
TAVIOINSTALLER_EXPORT std::string GetPlatformWord();
// The first source (URL path) whose platform is the platform word, in any
// case; else the first whose platform is "Any"; else none.
TAVIOINSTALLER_EXPORT const ManifestSource* FindSourceForPlatform(const CPMSignedManifest& manifest);
TAVIOINSTALLER_EXPORT const PluginUrlPath* FindUrlPathForPlatform(const CPMPlugin& manifest);
// Where the plug-in starts: its URL path for this platform with environment
// references expanded, under the work folder's version folder when its
// source installs per user ("LUA"). "" when there is none or it is refused.
TAVIOINSTALLER_EXPORT std::string GetPluginLaunchPath(const CPMPlugin& manifest);
// The variable's value; "" when unset.
TAVIOINSTALLER_EXPORT std::string GetEnvironmentValue(const std::string& name);
TAVIOINSTALLER_EXPORT std::string GetLocalAppDataFolder();
// <local application-data folder, else $TMPDIR>/KVX/; "" when neither is set.
TAVIOINSTALLER_EXPORT std::string GetWorkFolder();
// The path with a "/" at its end.
TAVIOINSTALLER_EXPORT std::string AppendBackslash(const std::string& path);
// base/relative: the relative path's leading separators dropped and its "\"
// turned into "/".
TAVIOINSTALLER_EXPORT std::string JoinWorkPath(const std::string& base, const std::string& relative);
// Expands each "%NAME%" reference (up to the next "/") once, left to right.
TAVIOINSTALLER_EXPORT std::string ExpandEnvironmentReferences(const std::string& text);

// Runs <folder>/pkgagent (an absolute folder) in that folder with the
// parameters split at white space (no shell), and waits for it at most
// timeoutMs. True when it started and ended in time; a program still running
// then is killed and the answer is false.
TAVIOINSTALLER_EXPORT bool StartPackageManagerProgram(const std::string& folder, const std::string& parameters,
                                                      int timeoutMs = kPackageManagerWaitMs);
