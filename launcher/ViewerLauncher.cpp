#include "launcher/ViewerLauncher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "launcher/DirectoryTree.h"
#include "platform/DurableReplace.h"
#include "platform/FileDescriptor.h"
#include "platform/Files.h"

namespace Launcher {

namespace {

// The per-user folders below the data folder.
std::string BaseFolder(const std::string& data) { return data + "/Tolvane"; }
std::string LibraryRoot(const std::string& data) { return BaseFolder(data) + "/TQMVLibraries"; }
std::string DestinationFolder(const std::string& data) { return LibraryRoot(data) + "/Libraries/"; }
std::string PreferencesFolder(const std::string& data) { return LibraryRoot(data) + "/Preferences/"; }

std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

bool IsLink(const std::string& path) {
  struct stat status {};
  return ::lstat(WithoutTrailingSlash(path).c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

// One attempt at a per-user folder; a link standing in its place is removed
// first, so the folder made is a real one. 0 or kErrorAlreadyExists when the
// folder is there.
int MakeRealFolder(const std::string& folder) {
  const std::string path = WithoutTrailingSlash(folder);
  if (IsLink(path) && ::unlink(path.c_str()) != 0) return errno;
  return ::mkdir(path.c_str(), 0700) == 0 ? 0 : errno == EEXIST ? kErrorAlreadyExists : errno;
}

// Whether the copy of every table file the disc holds has the disc file's
// size and modification time, and is a regular file in real folders. Size
// and time suffice: a copy gets its name only once its bytes and times are
// on disk together (CopyFile).
bool CopyIsCurrent(const std::string& source, const std::string& data) {
  for (const std::string& path : {BaseFolder(data), LibraryRoot(data), DestinationFolder(data)}) {
    struct stat folder {};
    if (::lstat(WithoutTrailingSlash(path).c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) return false;
  }
  const std::string destination = DestinationFolder(data);
  for (const std::string& name : CopyTable()) {
    struct stat original {}, copy {};
    if (::lstat((source + name).c_str(), &original) != 0) continue;  // not on this disc
    if (!S_ISREG(original.st_mode)) return false;                     // never copied: see CopyFile
    if (::lstat((destination + name).c_str(), &copy) != 0 || !S_ISREG(copy.st_mode) ||
        copy.st_size != original.st_size || copy.st_mtim.tv_sec != original.st_mtim.tv_sec)
      return false;
  }
  return true;
}

using Platform::FileDescriptor;

enum class CopyResult { Copied, NotOnDisc, Failed };

// Why a disc file is not copied, on the launcher's error output (it has no
// log of its own); the viewer then starts in place.
void Refuse(const std::string& path, const char* why) {
  std::fprintf(stderr, "viewstart: %s %s: the viewer starts from the disc\n", path.c_str(), why);
}

// Copies at most `size` bytes of `in` to `out`; false when the file holds
// more or fewer (it changed while it was read) or a read or write failed.
bool CopyExactly(int in, int out, off_t size) {
  char buffer[65536];
  off_t total = 0;
  for (;;) {
    const ssize_t got = ::read(in, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return total == size;
    // A file that grows while it is read changed: no more of it than its
    // size (and the budget) is taken.
    if (total + got > size || !Platform::WriteAll(out, buffer, static_cast<size_t>(got))) return false;
    total += got;
  }
}

// Copies one file whole, with the original's times, through the durable
// replace: the bytes and the times are flushed together before the copy
// takes the file's name, so a crash or a power cut leaves the old copy or
// the new one, whole, at that name, never one that has the disc file's size
// and time without its bytes (which CopyIsCurrent would take for current).
// Only a regular file of the disc is copied, its type read before it is
// opened: a link there is not followed, and a device, pipe or socket in its
// place is never opened. The copy takes at most `budget` bytes, which
// shrinks by what it took.
CopyResult CopyFile(const std::string& from, const std::string& to, uint64_t& budget) {
  struct stat original {};
  FileDescriptor in(Platform::OpenRegularFile(from, original));
  if (in.get() < 0) {
    if (errno == ENOENT) return CopyResult::NotOnDisc;
    Refuse(from, errno == ELOOP ? "is a link" : errno == EINVAL ? "is not a regular file" : "cannot be read");
    return CopyResult::Failed;
  }
  if (static_cast<uint64_t>(original.st_size) > budget) {
    const std::string why = "is too large: the copy of the viewer may take " + std::to_string(kMaxCopyBytes >> 20) +
                            " MiB in all, and this file would take it to " +
                            std::to_string((kMaxCopyBytes - budget + static_cast<uint64_t>(original.st_size)) >> 20) +
                            " MiB";
    Refuse(from, why.c_str());
    return CopyResult::Failed;
  }
  budget -= static_cast<uint64_t>(original.st_size);
  // Owner only, and always writable by its owner so the next copy can replace
  // it.
  const mode_t mode = (original.st_mode & 0700) | 0600;
  const struct timespec times[2] = {original.st_atim, original.st_mtim};
  const bool copied = Platform::ReplaceFile(
      to,
      [&](int out) {
        return CopyExactly(in.get(), out, original.st_size) && ::fchmod(out, mode) == 0 &&
               ::futimens(out, times) == 0;
      },
      mode);
  return copied ? CopyResult::Copied : CopyResult::Failed;
}

Platform::ProcessSpec ViewerStart(const std::string& folder, const std::vector<std::string>& arguments) {
  Platform::ProcessSpec spec;
  spec.argv.push_back(folder + kViewerProgram);
  spec.argv.insert(spec.argv.end(), arguments.begin(), arguments.end());
  spec.workingDirectory = folder;
  std::string libraries = WithoutTrailingSlash(folder);
  if (const char* inherited = ::getenv("LD_LIBRARY_PATH"); inherited && *inherited)
    libraries += std::string(":") + inherited;
  spec.setVariables.push_back("LD_LIBRARY_PATH=" + libraries);
  spec.output = Platform::ProcessSpec::Output::Inherit;
  return spec;
}

}  // namespace

// Windows names of the disc layout and what stands here in their place:
// the program without ".exe", our libraries and the outside ones by the name
// the dynamic linker looks for (ours by this package's major version), the
// settings file as it is. The compiler's, MFC's and ATL's run-time libraries
// and their manifests have no counterpart here.
const std::vector<std::string>& CopyTable() {
  static const std::vector<std::string> table = {
      kViewerProgram,              // BrelanthorixPACSMediaViewer.exe
      "libACE_SSL-7.0.8.so",       // ACE_SSL.DLL
      "libACE-7.0.8.so",           // ACE.DLL
      "libboost_regex.so.1.74.0",  // boost_regex-vc90-mt-1_37.dll
      "libbasekit.so." CALPENO_SOVERSION,  // BASEKIT.DLL
      "libCommon.so.1",            // COMMON.DLL
      "libConfiguration.so.1",     // CONFIGURATION.DLL
      "libwebclnt.so." CALPENO_SOVERSION,  // WEBCLNT.DLL
      "libVrxlib.so." CALPENO_SOVERSION,  // VRXLIB.DLL
      "TavioMediaViewer.ini",      // TavioMediaViewer.ini
      "libviewmenu.so.1",          // VIEWMENU.DLL
      "libcrypto.so.3",            // LIBEAY32.DLL
      "libLocale.so.1",            // Locale.DLL
      "libprodconfig.so.1",        // PRODCONFIG.DLL
      "libsplashwin.so.1",         // SPLASHWIN.DLL
      "libssl.so.3",               // SSLEAY32.DLL
      "libuiparts.so.1",           // uiparts.dll
      "libxerces-c-3.2.so",        // XERCES-C_1_5_1.DLL
      "libxml.so." CALPENO_SOVERSION,  // XML.DLL
      "libz.so.1",                 // ZLIB.DLL
  };
  return table;
}

bool StartDetachedProgram(const Platform::ProcessSpec& spec) {
  try {
    Platform::StartDetached(spec);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool FileLiesOnDisc(const std::string& path, const std::vector<Platform::MountEntry>& mountTable) {
  struct stat status {};
  if (path.empty() || ::stat(path.c_str(), &status) != 0) return false;
  for (const Platform::MountEntry& entry : mountTable)
    if (entry.major == major(status.st_dev) && entry.minor == minor(status.st_dev) &&
        (entry.fsType == "iso9660" || entry.fsType == "udf"))
      return true;
  return false;
}

LaunchFacts GatherLaunchFacts() {
  LaunchFacts facts;
  facts.launcherPath = Platform::ExecutablePath();
  std::vector<Platform::MountEntry> table;
  if (Platform::ReadMountTable(table)) facts.onDisc = FileLiesOnDisc(facts.launcherPath, table);
  facts.localDataFolder = Platform::UserDataFolder();
  return facts;
}

std::string SourceFolder(const std::string& launcherPath) {
  const size_t slash = launcherPath.rfind('/');
  if (slash == std::string::npos) return std::string();
  return launcherPath.substr(0, slash + 1) + "Libraries/";
}

int launchViewer(const LaunchFacts& facts, const ProgramStarter& start) {
  const std::string source = SourceFolder(facts.launcherPath);
  if (source.empty()) return 1;
  bool failed = false;
  if (facts.onDisc) {
    std::string destination;
    if (copyLibrariesToUserFolder(source, facts.localDataFolder, destination)) {
      deleteUserPreferences(facts.localDataFolder);
      if (start(ViewerStart(destination, {"-1-" + source}))) return 0;
      failed = true;
    }
  }
  const bool started = start(ViewerStart(source, {}));
  return started && !failed ? 0 : 1;
}

bool copyLibrariesToUserFolder(const std::string& sourceFolder, const std::string& localDataFolder,
                               std::string& destinationFolder) {
  if (localDataFolder.empty()) return false;
  destinationFolder = DestinationFolder(localDataFolder);
  // A fresh account may have no data folder yet; the original platform's
  // always exists.
  if (!Platform::MakeMissingFolders(WithoutTrailingSlash(localDataFolder), 0700)) return false;
  struct stat viewer {};
  if (::lstat((sourceFolder + kViewerProgram).c_str(), &viewer) != 0 || !S_ISREG(viewer.st_mode)) return false;
  // A copy cut short is not current (the file it stopped at is missing or
  // old): it is made again in a fresh folder, and the temporaries a killed
  // copy left go with the old one.
  if (CopyIsCurrent(sourceFolder, localDataFolder)) return true;

  // The folders above the copy first: a link in their place is removed
  // before anything below is looked at, so nothing is deleted through it.
  for (const std::string& folder : {BaseFolder(localDataFolder), LibraryRoot(localDataFolder)}) {
    const int made = MakeRealFolder(folder);
    if (made != 0 && made != kErrorAlreadyExists) return false;
  }
  const std::string destination = WithoutTrailingSlash(destinationFolder);
  struct stat status {};
  if (::lstat(destination.c_str(), &status) == 0) {
    if (S_ISLNK(status.st_mode)) {
      if (::unlink(destination.c_str()) != 0) return false;
    } else if (S_ISDIR(status.st_mode) && deleteDirectoryTree(destination) != 0) {
      return false;
    }
  }
  const int made = createDirectoryWithRetry(destination);
  if (made != 0 && made != kErrorAlreadyExists) return false;

  uint64_t budget = kMaxCopyBytes;
  for (const std::string& name : CopyTable())
    if (CopyFile(sourceFolder + name, destinationFolder + name, budget) == CopyResult::Failed) return false;
  return true;
}

bool deleteUserPreferences(const std::string& localDataFolder) {
  if (localDataFolder.empty()) return false;
  deleteDirectoryTree(PreferencesFolder(localDataFolder));
  return true;
}

}  // namespace Launcher
