// The mount table of this process's view of the system (/proc/self/mountinfo),
// read and unescaped in one place: the volumes, the drive list and the share
// mounts all take it from here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Export.h"

namespace Platform {

struct MountEntry {
  uint32_t id = 0;
  uint32_t parentId = 0;
  uint32_t major = 0;  // device numbers of the file system
  uint32_t minor = 0;
  std::string root;        // the folder of the file system shown here
  std::string mountPoint;  // where it is shown
  std::string options;     // per-mount options ("rw,nosuid,relatime")
  std::string fsType;      // "ext4", "tmpfs", "fuse.sshfs"
  std::string source;      // "/dev/sda1", "server:/export", "tmpfs"
  std::string superOptions;
};

// The kernel writes blanks, tabs, line feeds and backslashes of the paths
// as \ooo (three octal digits); anything else stands as it is.
PLATFORM_EXPORT std::string UnescapeMountField(const std::string& field);

// One line of mountinfo; false for a line that is not one.
PLATFORM_EXPORT bool ParseMountLine(const std::string& line, MountEntry& entry);

// The entries in table order; false (errno set) when the table cannot be
// read. `path` is for tests.
PLATFORM_EXPORT bool ReadMountTable(std::vector<MountEntry>& entries,
                                    const std::string& path = "/proc/self/mountinfo");

}  // namespace Platform
