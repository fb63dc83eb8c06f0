/*
 * Reads the mount table afresh for each query, keeps the entries that hold data and turns each
 * into a text name. That name is what ties the functions together: volumeDriveType, isSystemVolume
 * and mountVolume find a volume by building names again and comparing them with the one passed in.
 * VolumeIterator collects the names in first() and hands them out through next(), and listVolumes
 * filters that walk by drive type and system volume. The system drive and its volume name are
 * worked out once, at load, and do not follow later mounts.
 */
#include "basekit/OS/VolumeUtils.h"

#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <strings.h>

#include "platform/Log.h"
#include "platform/MountTable.h"

namespace Calpeno {
namespace {

using MountEntry = Platform::MountEntry;

// Matches the whole type name, so a FUSE file system counts only if its full name, such as
// "fuse.sshfs", is in the set.
bool IsNetworkFileSystem(const std::string& type) {
  static const std::set<std::string> kTypes = {"nfs",  "nfs4",      "cifs", "smb3", "smbfs", "9p",
                                               "afs",  "ceph",      "glusterfs", "fuse.sshfs",
                                               "virtiofs"};
  return kTypes.count(type) != 0;
}

bool IsMemoryFileSystem(const std::string& type) { return type == "tmpfs" || type == "ramfs"; }

// File systems that need a block device, as /proc/filesystems lists them
// (the ones without "nodev").
bool NeedsBlockDevice(const std::string& type) {
  std::ifstream in("/proc/filesystems");
  std::string line;
  while (std::getline(in, line)) {
    // "nodev\tsysfs" or "\text4"
    const size_t tab = line.rfind('\t');
    if (tab == std::string::npos) continue;
    // For "\text4" the tab is at 0 and the line does not begin with "nodev", so ext4 needs a
    // device; for "nodev\tsysfs" the name matches but the prefix says no. A type that is not
    // listed falls through to false.
    if (line.compare(tab + 1, std::string::npos, type) == 0) return line.compare(0, 5, "nodev") != 0;
  }
  return false;
}

// overlay and zfs are named because the kernel lists them as "nodev", which would rule them out.
// The lookup in /proc/filesystems stands last, so the file is opened only when no name matched.
bool IsStorage(const MountEntry& entry) {
  return IsMemoryFileSystem(entry.fsType) || IsNetworkFileSystem(entry.fsType) ||
         entry.fsType == "overlay" || entry.fsType == "zfs" || NeedsBlockDevice(entry.fsType);
}

std::string SysBlockPath(const MountEntry& entry) {
  return "/sys/dev/block/" + std::to_string(entry.major) + ":" + std::to_string(entry.minor);
}

// Tries the most lasting name first: the uuid link survives a change in device order, the node
// name may not. Each step falls through to the next when it finds nothing.
std::string VolumeName(const MountEntry& entry) {
  const std::string sysPath = SysBlockPath(entry);
  struct stat st {};
  // Major 0 marks file systems without a block device of their own, such as tmpfs; they go
  // straight to the names made from the source.
  if (entry.major != 0 && stat(sysPath.c_str(), &st) == 0) {
    const dev_t device = makedev(entry.major, entry.minor);
    if (DIR* dir = opendir("/dev/disk/by-uuid")) {
      std::string found;
      while (dirent* d = readdir(dir)) {
        if (d->d_name[0] == '.') continue;
        const std::string link = std::string("/dev/disk/by-uuid/") + d->d_name;
        struct stat target {};
        // stat follows the link, so st_rdev is the number of the device it points to, and that is
        // compared with the mount's own number.
        if (stat(link.c_str(), &target) == 0 && S_ISBLK(target.st_mode) && target.st_rdev == device) {
          found = link;
          break;
        }
      }
      closedir(dir);
      if (!found.empty()) return found;
    }
    // Reached when no uuid link fits: the kernel's uevent file has a line such as "DEVNAME=sda1",
    // which becomes "/dev/sda1".
    std::ifstream uevent(sysPath + "/uevent");
    std::string line;
    while (std::getline(uevent, line))
      if (line.compare(0, 8, "DEVNAME=") == 0) return "/dev/" + line.substr(8);
  }
  if (entry.source.compare(0, 5, "/dev/") == 0) return entry.source;
  // The device number keeps apart mounts with the same source text, as several tmpfs mounts often
  // have.
  return entry.source + "@" + std::to_string(entry.major) + ":" + std::to_string(entry.minor);
}

VolumeDriveType DriveTypeOf(const MountEntry& entry) {
  if (IsNetworkFileSystem(entry.fsType)) return DRIVE_TYPE_REMOTE;
  if (IsMemoryFileSystem(entry.fsType)) return DRIVE_TYPE_RAMDISK;
  // Decided by file system type before any device is looked at, so a disc image mounted from a
  // file counts as a CD-ROM too.
  if (entry.fsType == "iso9660" || entry.fsType == "udf") return DRIVE_TYPE_CDROM;
  const std::string sysPath = SysBlockPath(entry);
  struct stat st {};
  if (entry.major != 0 && stat(sysPath.c_str(), &st) == 0) {
    if (entry.major == 11) return DRIVE_TYPE_CDROM;  // SCSI optical drives
    std::ifstream partition(sysPath + "/partition");
    // The kernel keeps "removable" in the directory of the whole disk. A "partition" file shows
    // that this is a partition, whose parent directory is the disk, so for 8:1 the flag is read
    // one level up and for 8:0 directly.
    std::ifstream removable(sysPath + (partition ? "/../removable" : "/removable"));
    int flag = 0;
    if (removable >> flag && flag == 1) return DRIVE_TYPE_REMOVABLE;
  }
  // Also the answer when there is no device to ask or the flag cannot be read, as with overlay.
  return DRIVE_TYPE_FIXED;
}

// One entry per volume, the first mount of each, in mount-table order.
bool ReadVolumes(std::vector<MountEntry>& volumes) {
  std::vector<MountEntry> entries;
  if (!Platform::ReadMountTable(entries)) return false;
  std::set<std::pair<unsigned, unsigned>> seen;
  for (const auto& entry : entries) {
    if (!IsStorage(entry)) continue;
    // insert reports false for a device number already seen, so bind mounts and repeated mounts of
    // one file system are dropped after the first.
    if (!seen.insert({entry.major, entry.minor}).second) continue;
    volumes.push_back(entry);
  }
  return true;
}

// Paths arrive with either separator and with or without a trailing one.
std::string NormalizedMountPoint(const ACE_CString& path) {
  // "\mnt\data\" becomes "/mnt/data", the form the mount table uses, as MountedAt compares
  // exactly. The size test below keeps "/" from shrinking to nothing.
  std::string p(path.c_str(), path.length());
  for (char& c : p)
    if (c == '\\') c = '/';
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// The entry mounted last (the visible one) exactly at the path.
bool MountedAt(const std::string& path, MountEntry& found) {
  std::vector<MountEntry> entries;
  if (!Platform::ReadMountTable(entries)) return false;
  bool any = false;
  for (const auto& entry : entries) {
    if (entry.mountPoint == path) {
      // No early exit: later entries overwrite earlier ones, because a later mount at the same
      // place hides those before it.
      found = entry;
      any = true;
    }
  }
  // The table was read without an error, so errno is set here for the %m in the caller's log.
  if (!any) errno = EINVAL;
  return any;
}

bool MakeDirectories(const std::string& path) {
  std::string partial;
  size_t at = 0;
  while (at != std::string::npos) {
    // Searching from at + 1 skips the leading slash. For "/mnt/a/b" the rounds create "/mnt",
    // "/mnt/a" and, once no slash is left, the whole path.
    at = path.find('/', at + 1);
    partial = path.substr(0, at);
    if (partial.empty()) continue;
    if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  // EEXIST above is also what mkdir reports for a plain file, so the end result is checked to be a
  // directory. An empty path creates nothing and fails here.
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The volume text is empty when nothing was found mounted at "/"; isSystemVolume tests for that.
struct SystemTexts {
  ACE_CString drive;
  ACE_CString volume;
  SystemTexts() : drive("/") { volume = uniqueVolumeName(drive); }
};

const SystemTexts& LoadTimeSystemTexts() {
  static const SystemTexts texts;
  return texts;
}

// Builds the texts at load; code that asks even earlier builds them itself through the function's
// static.
struct FixAtLoad {
  FixAtLoad() { LoadTimeSystemTexts(); }
} fixAtLoad;

}  // namespace

VolumeIterator::VolumeIterator() = default;
VolumeIterator::~VolumeIterator() = default;

// May be called again to start over with a fresh reading of the table.
VolumeIterator::Result VolumeIterator::first(ACE_CString& volume) {
  volume.clear();
  volumes_.clear();
  position_ = 0;
  std::vector<MountEntry> entries;
  // Cleared so the test below can tell a read that left a reason in errno from a table without
  // volumes, which is reported as ENOENT.
  errno = 0;
  if (!ReadVolumes(entries) || entries.empty()) {
    if (errno == 0) errno = ENOENT;
    CALPENO_LOG(LM_CRITICAL, "VolumeIterator::first: FindFirstVolume() failed. OS Error: %m\n");
    return VI_ERROR;
  }
  for (const auto& entry : entries) volumes_.push_back(VolumeName(entry).c_str());
  started_ = true;
  volume = volumes_[position_++];
  return VI_OK;
}

// Needs a successful first() before it; otherwise it answers VI_ERROR. Past the end it keeps
// answering VI_END, with an empty volume.
VolumeIterator::Result VolumeIterator::next(ACE_CString& volume) {
  volume.clear();
  if (!started_) {
    errno = EBADF;
    CALPENO_LOG(LM_CRITICAL, "VolumeIterator::next: FindNextVolume() failed. OS Error: %m\n");
    return VI_ERROR;
  }
  if (position_ >= volumes_.size()) {
    CALPENO_LOG(LM_DEBUG, "VolumeIterator::next: Reached end of volume iteration\n");
    return VI_END;
  }
  volume = volumes_[position_++];
  return VI_OK;
}

const ACE_CString& systemDrive() { return LoadTimeSystemTexts().drive; }
const ACE_CString& systemVolume() { return LoadTimeSystemTexts().volume; }

// Does not ask whether the entry is storage, so a mount of proc gets a name here although
// listVolumes would not show it.
ACE_CString uniqueVolumeName(const ACE_CString& mountPoint) {
  MountEntry entry;
  if (!MountedAt(NormalizedMountPoint(mountPoint), entry)) {
    CALPENO_LOG_ID(0, LM_WARNING,
                   "VolumeUtils::uniqueVolumeName: Unable to get the unique volume name for mount point %C. "
                   "OS Error: %m\n",
                   mountPoint.c_str());
    return ACE_CString();
  }
  return ACE_CString(VolumeName(entry).c_str());
}

VolumeDriveType volumeDriveType(const ACE_CString& volume) {
  std::vector<MountEntry> volumes;
  // The result is not tested: a failed read leaves the list empty and so ends in
  // DRIVE_TYPE_UNKNOWN.
  ReadVolumes(volumes);
  for (const auto& entry : volumes)
    if (VolumeName(entry) == volume.c_str()) return DriveTypeOf(entry);
  return DRIVE_TYPE_UNKNOWN;
}

bool isSystemVolume(const ACE_CString& volume) {
  const ACE_CString& system = systemVolume();
  if (system.length() == 0) {
    CALPENO_LOG_ID(0, LM_WARNING,
                   "VolumeUtils::isSystemVolume: Cannot determine if %C is a system volume. Unable to get "
                   "system volume information.\n",
                   volume.c_str());
    return false;
  }
  if (strcasecmp(volume.c_str(), system.c_str()) != 0) return false;
  CALPENO_LOG(LM_DEBUG, "VolumeUtils::isSystemVolume: %C is a system volume\n", systemDrive().c_str());
  return true;
}

bool mountVolume(const ACE_CString& mountPoint, const ACE_CString& volume) {
  const std::string target = NormalizedMountPoint(mountPoint);
  // Comes before the mount lookup, since a bind mount needs an existing folder. Folders made here
  // remain if a later step fails.
  if (!MakeDirectories(target)) {
    CALPENO_LOG_ID(2808, LM_CRITICAL, "VolumeUtils::mountVolume: Unable to create mount point directory %C\n",
                   target.c_str());
    return false;
  }
  MountEntry mounted;
  if (MountedAt(target, mounted)) {
    const std::string name = VolumeName(mounted);
    if (strcasecmp(name.c_str(), volume.c_str()) == 0) {
      CALPENO_LOG(LM_DEBUG, "VolumeUtils::mountVolume: %C is already mounted on %C\n", target.c_str(),
                  volume.c_str());
      return true;
    }
    CALPENO_LOG(LM_DEBUG, "VolumeUtils::mountVolume: Cannot mount volume. %C is mounted on a different volume %C\n",
                target.c_str(), name.c_str());
    return false;
  }
  // Show the whole file system: a mount of its root where there is one.
  std::vector<MountEntry> entries;
  Platform::ReadMountTable(entries);
  const MountEntry* from = nullptr;
  for (const auto& entry : entries) {
    if (!IsStorage(entry) || VolumeName(entry) != volume.c_str()) continue;
    // The first match is taken and gives way only to one that shows the file system from its root.
    // With mounts rooted at "/sub" and then "/", the second wins; binding the first would show
    // just that subfolder. The pointer stays valid because entries is not changed after this.
    if (!from || (entry.root == "/" && from->root != "/")) from = &entry;
  }
  if (!from) {
    // No call has failed here, so errno is set for the log line below.
    errno = ENOENT;
  } else if (mount(from->mountPoint.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0) {
    return true;
  }
  CALPENO_LOG_ID(0, LM_WARNING, "VolumeUtils::mountVolume: Error setting up the volume mount point. OS Error: %m\n");
  return false;
}

bool unmountVolume(const ACE_CString& mountPoint) {
  const std::string target = NormalizedMountPoint(mountPoint);
  // Takes off the topmost mount only, leaves the folder in place and does not follow a symbolic
  // link at the target.
  if (umount2(target.c_str(), UMOUNT_NOFOLLOW) == 0) return true;
  // Nothing mounted there, or no such folder: nothing to remove.
  return errno == EINVAL || errno == ENOENT;
}

void listVolumes(std::vector<ACE_CString>& volumes, bool fixedOnly, bool excludeSystem) {
  VolumeIterator iterator;
  ACE_CString volume;
  // On failure, or with no volumes, the caller's list stays as it was; otherwise names are
  // appended to what it already holds.
  if (iterator.first(volume) != VolumeIterator::VI_OK) return;
  do {
    CALPENO_LOG(LM_DEBUG, "VolumeUtils::listVolumes: Iterating stack %C\n", volume.c_str());
    if (fixedOnly && volumeDriveType(volume) != DRIVE_TYPE_FIXED) {
      CALPENO_LOG(LM_DEBUG, "VolumeUtils::listVolumes: Not fixed media. Won't list it in volume list.\n");
      // In a do-while loop, continue jumps to the condition, so next() still runs and the walk
      // moves on.
      continue;
    }
    if (excludeSystem && isSystemVolume(volume)) continue;
    volumes.push_back(volume);
  } while (iterator.next(volume) == VolumeIterator::VI_OK);
}

bool listSimulatedVolumes(const ACE_CString& base, std::vector<ACE_CString>& volumes, uint16_t count) {
  std::string folder(base.c_str(), base.length());
  // A base that already ends in either separator gets no second one, and an empty base gives bare
  // names such as "volume000".
  const bool separated = !folder.empty() && (folder.back() == '/' || folder.back() == '\\');
  for (unsigned i = 0; i < count; ++i) {
    char name[16];
    // Three digits are the minimum, not the limit: 7 gives "volume007", 1000 gives "volume1000".
    // The largest index, 65534, needs 12 bytes with its terminator, so 16 suffice.
    std::snprintf(name, sizeof name, "volume%03u", i);
    volumes.push_back((folder + (separated || folder.empty() ? "" : "/") + name).c_str());
  }
  return true;
}

}  // namespace Calpeno
