// Volume functions: list the machine's storage volumes, tell the system
// volume, show a volume at a further folder and take it away again, and name
// simulated volumes. They answer false or an empty text and log; they never
// throw.
//
// On this system the volumes are the file systems of the mount table
// (/proc/self/mountinfo) that hold data: those on block devices, network
// file systems, tmpfs and overlay; pseudo file systems such as proc, sysfs
// or cgroup are not volumes. A file system mounted at several places is one
// volume. Its unique name is its /dev/disk/by-uuid link when it has one, else
// its device node ("/dev/sda1"), else its source and device number
// ("tmpfs@0:52"). The system drive is "/", the system volume the file system
// mounted there.
//
// mountVolume shows a mounted volume at a further folder through a bind
// mount, and unmountVolume removes a mount; both need the right to mount
// (CAP_SYS_ADMIN) and answer false without it.
#pragma once

#include <ace/SString.h>

#include <cstdint>
#include <vector>

#include "basekit/BasekitExport.h"

namespace Calpeno {

// Walks the volumes of the mount table as it was when first() ran.
class BASEKIT_EXPORT VolumeIterator {
 public:
  enum Result { VI_OK = 0, VI_ERROR = 1, VI_END = 2 };

  VolumeIterator();
  ~VolumeIterator();
  VolumeIterator(const VolumeIterator&) = delete;
  VolumeIterator& operator=(const VolumeIterator&) = delete;

  Result first(ACE_CString& volume);
  Result next(ACE_CString& volume);

 private:
  std::vector<ACE_CString> volumes_;
  size_t position_ = 0;
  bool started_ = false;
};

// Drive types as reports carry them.
enum VolumeDriveType : uint32_t {
  DRIVE_TYPE_UNKNOWN = 0,
  DRIVE_TYPE_REMOVABLE = 2,
  DRIVE_TYPE_FIXED = 3,
  DRIVE_TYPE_REMOTE = 4,
  DRIVE_TYPE_CDROM = 5,
  DRIVE_TYPE_RAMDISK = 6,
};

// The root of the system's drive ("/") and the unique name of the volume
// mounted there, both fixed when the library loads.
BASEKIT_EXPORT const ACE_CString& systemDrive();
BASEKIT_EXPORT const ACE_CString& systemVolume();

// The unique name of the volume mounted exactly at mountPoint; empty (and a
// warning logged) when nothing is mounted there.
BASEKIT_EXPORT ACE_CString uniqueVolumeName(const ACE_CString& mountPoint);
// The drive type of a volume named by its unique name.
BASEKIT_EXPORT VolumeDriveType volumeDriveType(const ACE_CString& volume);
BASEKIT_EXPORT bool isSystemVolume(const ACE_CString& volume);
// Creates mountPoint and shows the volume there. True when the volume is
// there afterwards (also when it already was); false when another volume is
// mounted there or the mount fails.
BASEKIT_EXPORT bool mountVolume(const ACE_CString& mountPoint, const ACE_CString& volume);
// Removes the mount at mountPoint; true also when nothing was mounted there.
BASEKIT_EXPORT bool unmountVolume(const ACE_CString& mountPoint);
BASEKIT_EXPORT void listVolumes(std::vector<ACE_CString>& volumes, bool fixedOnly, bool excludeSystem);
// Appends base/volume000, base/volume001, ... (count of them); creates
// nothing; always true.
BASEKIT_EXPORT bool listSimulatedVolumes(const ACE_CString& base, std::vector<ACE_CString>& volumes,
                                         uint16_t count);

}  // namespace Calpeno
