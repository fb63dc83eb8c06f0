// The steps behind Mount with their limits as parameters, so that the probe's
// bounds and the helper's hand-over can be exercised without a real share.
#pragma once

#include <string>

#include "basekit/BasekitExport.h"
#include "basekit/OS/OSNetwork.h"

namespace Calpeno {
namespace Internals {

struct BASEKIT_EXPORT MountSettings {
  unsigned short probePort = 445;  // the file-sharing service
  int probeRounds = 3;             // rounds while the server cannot be reached
  int roundWaitMs = 20000;         // connect time-out, and the pause between rounds
  std::string helper;              // mount helper; empty: mount.cifs from the system
  int helperTimeoutMs = 120000;    // the helper is killed after this long
};

// The server part of a share name: "\\server\share" gives "\\server".
BASEKIT_EXPORT std::string ServerOfShare(const std::string& remoteName);

// 0 when the server accepts a connection on the probe port; -1 when it
// refuses or stays unreachable for every round (errno EHOSTUNREACH).
BASEKIT_EXPORT int ProbeRemoteServer(const std::string& remoteName, const MountSettings& settings);

BASEKIT_EXPORT int MountShare(const RemoteMountInfo& info, const MountSettings& settings);

}  // namespace Internals
}  // namespace Calpeno
