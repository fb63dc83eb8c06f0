/*
 * Turns errno values into the file services' codes through one switch.
 */
#include "addons/fbroker/FileBrokerErrors.h"

#include <cerrno>

namespace FileBroker {

int32_t ErrorFromErrno(int error) {
  switch (error) {
    case 0:
      return kErrorSuccess;
    case EEXIST:
      return kErrorAlreadyExists;
    case ENOENT:
    case ENOTDIR:
      return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return kErrorAccessDenied;
    default:
      return kErrorFailure;
  }
}

// Call it straight after the failure, before another call changes errno; EIO, for example, gives
// 0xFFFFFFFF.
uint32_t LastErrorCode() { return AsCode(ErrorFromErrno(errno)); }

}  // namespace FileBroker
